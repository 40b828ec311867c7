import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeShell } from "../../backend/tests/fakeShell";
import { removeFakeShell } from "../../backend/tests/fakeShell";
import type { CapturedFrame } from "../base.svelte";
import { smallThumbPath, ThumbnailStore } from "../thumbnails.svelte";
import { clipRecord, nativeShell, settle } from "./fixture";

class Thumbs extends ThumbnailStore {}

const withThumb = (id: string, minutesAgo: number) =>
  clipRecord(id, {
    thumb_path: `/thumbs/${id}.jpg`,
    created_at: new Date(Date.now() - minutesAgo * 60_000).toISOString(),
  });

describe("clip thumbnails", () => {
  let shell: FakeShell;
  let store: Thumbs;
  let captured: string[];

  beforeEach(() => {
    vi.useFakeTimers();
    shell = nativeShell();
    shell.answers.set("save_thumbnail", (args) => {
      const { id, variant } = args as { id: string; variant: string | null };
      return variant === "sm" ? `/thumbs/${id}-sm.jpg` : `/thumbs/${id}.jpg`;
    });
    captured = [];
    const captureFrame = async (address: string): Promise<CapturedFrame> => {
      captured.push(decodeURIComponent(/path=([^&]*)/.exec(address)![1]!));
      return { full: "FULL", small: "SMALL" };
    };
    store = new Thumbs({ captureFrame });
    localStorage.clear();
  });
  afterEach(() => {
    store.disposeEffectsForTests();
    vi.useRealTimers();
    removeFakeShell();
    localStorage.clear();
  });

  const saves = () => shell.named("save_thumbnail").map((c) => c.args);

  it("recaptures a clip with marker 2 once and changes its address", async () => {
    localStorage.setItem("torvexd.thumbFrame.a", "2");
    shell.answers.set("list_clips", () => [withThumb("a", 5)]);
    await store.hydrateLibrary();
    const before = store.thumbSrc(store.clips[0]!, "small");
    expect(before).toBe("/asset?path=%2Fthumbs%2Fa.jpg&token=t0k");

    await vi.advanceTimersByTimeAsync(1000);
    expect(captured).toEqual(["/clips/a.mp4"]);
    expect(saves()).toEqual([
      { id: "a", dataBase64: "FULL", variant: null },
      { id: "a", dataBase64: "SMALL", variant: "sm" },
    ]);
    expect(localStorage.getItem("torvexd.thumbFrame.a")).toBe("3");
    expect(store.thumbSrc(store.clips[0]!, "small")).toBe(
      "/asset?path=%2Fthumbs%2Fa-sm.jpg&token=t0k&v=1",
    );

    await store.hydrateLibrary();
    await vi.advanceTimersByTimeAsync(5000);
    expect(captured).toHaveLength(1);
  });

  it("holds the pass while recording and resumes within 15 s of the stop", async () => {
    shell.answers.set("list_clips", () => [withThumb("a", 5), withThumb("b", 10)]);
    store.recording = true;
    await store.hydrateLibrary();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(captured).toEqual([]);

    store.recording = false;
    await vi.advanceTimersByTimeAsync(15_000 + 500);
    expect(captured).toEqual(["/clips/a.mp4"]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(captured).toEqual(["/clips/a.mp4", "/clips/b.mp4"]);
    document.documentElement.className = "";
  });

  it("recaptures each clip once after local storage was cleared", async () => {
    shell.answers.set("list_clips", () => [withThumb("a", 5), withThumb("b", 10), withThumb("c", 1)]);
    await store.hydrateLibrary();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(captured.sort()).toEqual(["/clips/a.mp4", "/clips/b.mp4", "/clips/c.mp4"]);
    for (let i = 0; i < 2; i++) {
      await store.hydrateLibrary();
      await vi.advanceTimersByTimeAsync(10_000);
    }
    expect(captured).toHaveLength(3);
  });

  it("backfills clips without a thumbnail first, in list order", async () => {
    shell.answers.set("list_clips", () => [clipRecord("new"), withThumb("old", 60)]);
    await store.hydrateLibrary();
    await vi.advanceTimersByTimeAsync(5000);
    expect(captured).toEqual(["/clips/new.mp4", "/clips/old.mp4"]);
    expect(store.clips.find((c) => c.id === "new")?.thumbPath).toBe("/thumbs/new.jpg");
  });

  it("names the small copy as the native side does", () => {
    expect([smallThumbPath("/t/a.jpg"), smallThumbPath("/t/a.jpeg")]).toEqual([
      "/t/a-sm.jpg",
      "/t/a.jpeg-sm.jpg",
    ]);
  });
});

describe("the video-element capture", () => {
  let shell: FakeShell;
  let store: Thumbs;
  beforeEach(() => {
    vi.useFakeTimers();
    shell = nativeShell();
    store = new Thumbs();
  });
  afterEach(() => {
    store.disposeEffectsForTests();
    vi.useRealTimers();
    removeFakeShell();
  });

  it("gives up on a file that never decodes after 20 s and runs the next capture", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const load = vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    shell.answers.set("list_clips", () => [clipRecord("a"), clipRecord("b")]);
    await store.hydrateLibrary();
    await vi.advanceTimersByTimeAsync(19_999);
    expect(warn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(warn).toHaveBeenCalledWith(
      "Torvexd: thumbnail generation failed for a",
      expect.stringContaining("video load timed out"),
    );
    await vi.advanceTimersByTimeAsync(20_000);
    expect(warn).toHaveBeenCalledTimes(2);
    expect(shell.named("save_thumbnail")).toEqual([]);
    // Each element let go of its decoder.
    expect(load).toHaveBeenCalledTimes(2);
    warn.mockRestore();
    load.mockRestore();
    await settle();
  });
});
