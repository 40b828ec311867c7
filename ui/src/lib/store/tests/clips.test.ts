import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ClipRecord } from "../../backend/types";
import type { FakeShell } from "../../backend/tests/fakeShell";
import { removeFakeShell } from "../../backend/tests/fakeShell";
import type { CaptureSource } from "../base.svelte";
import {
  type Clip,
  clipFromRecord,
  LibraryStore,
  mergeClips,
  nativeDate,
  relativeTime,
} from "../clips.svelte";
import { clipRecord, nativeShell, settle } from "./fixture";

class Library extends LibraryStore {
  sources: CaptureSource[] = [];
  protected findSource(id: string) {
    return this.sources.find((s) => s.id === id);
  }
  protected startThumbnailWork() {}
  protected fetchCloudThumbnailUrls() {}
  protected refreshCloudThumbnailUrl() {}
}

const none = () => undefined;
const local = (ms: number) => new Date(ms).getTime();

describe("native dates", () => {
  const cases: { value: unknown; want: string | null }[] = [
    { value: "2026-05-27T16:16:36.7593333Z", want: "2026-05-27T16:16:36.759Z" },
    { value: "2026-05-27T18:16:36+02:00", want: "2026-05-27T16:16:36.000Z" },
    { value: [2026, 147, 18, 16, 36, 0, 2, 0, 0], want: "2026-05-27T16:16:36.000Z" },
    { value: [2026, 147, 14, 46, 36, 500_000_000, -1, -30, 0], want: "2026-05-27T16:16:36.500Z" },
    { value: "yesterday-ish", want: null },
    { value: null, want: null },
  ];
  it.each(cases)("$value", ({ value, want }) => {
    const d = nativeDate(value);
    expect(Number.isNaN(d.getTime()) ? null : d.toISOString()).toEqual(want);
  });
});

describe("relative time", () => {
  const at = (y: number, mo: number, d: number, h: number, mi = 0) =>
    local(new Date(y, mo - 1, d, h, mi).getTime());
  const nov2late = at(2026, 11, 2, 23, 30);
  const cases: { name: string; instant: number; now: number; want: string }[] = [
    { name: "future", instant: at(2026, 11, 3, 1), now: at(2026, 11, 3, 0), want: "Just now" },
    { name: "40 minutes over midnight", instant: nov2late, now: at(2026, 11, 3, 0, 10), want: "40 min ago" },
    { name: "an hour and a half", instant: nov2late, now: at(2026, 11, 3, 1), want: "1 hr ago" },
    { name: "just under a day", instant: nov2late, now: at(2026, 11, 3, 23, 29), want: "23 hr ago" },
    { name: "a full day", instant: nov2late, now: at(2026, 11, 3, 23, 30), want: "Yesterday" },
    { name: "second calendar day", instant: nov2late, now: at(2026, 11, 4, 23, 31), want: "Monday" },
    // March 8 has 23 hours in New York: still one calendar day.
    { name: "over the short day", instant: at(2026, 3, 7, 10), now: at(2026, 3, 9, 10), want: "Saturday" },
    { name: "same year", instant: at(2026, 11, 3, 9), now: at(2026, 12, 20, 9), want: "Nov 3" },
    { name: "other year", instant: at(2025, 11, 3, 9), now: at(2026, 1, 20, 9), want: "Nov 3, 2025" },
    { name: "not a number", instant: Number.NaN, now: at(2026, 1, 1, 0), want: "" },
  ];
  it.each(cases)("$name", ({ instant, now, want }) => {
    expect(relativeTime(instant, now)).toBe(want);
  });
});

describe("building a clip", () => {
  const now = Date.parse("2026-11-03T12:00:00Z");
  const game: CaptureSource = {
    id: "wgc://window/0x1",
    kind: "game",
    name: "Balatro",
    subtitle: "",
    recognized: true,
    thumbHue: 42,
    reasons: [],
  };
  const build = (over: Partial<ClipRecord>) =>
    clipFromRecord(clipRecord("c1", over) as ClipRecord, (id) => (id === game.id ? game : undefined), now);

  it("names generic clips after their game, else Untitled", () => {
    const cases = [
      { title: "Torvexd Clip - 2026-11-03", source_name: game.id, want: ["Untitled Balatro Clip", "Balatro", 42] },
      { title: "", source_name: "wgc://monitor/1", want: ["Untitled Clip", "Unknown source", undefined] },
      { title: "browser preview clip", source_name: " Display 1 ", want: ["Untitled Clip", "Display 1", undefined] },
      { title: "Ace round", source_name: game.id, want: ["Ace round", "Balatro", 42] },
    ];
    for (const c of cases) {
      const clip = build({ title: c.title, source_name: c.source_name });
      expect([clip.title, clip.game, c.want[2] === undefined ? undefined : clip.thumbHue]).toEqual(c.want);
    }
  });

  it("shows a share link only until it expires", () => {
    const cases = [
      { expires: null, count: 1 },
      { expires: "2026-11-04T00:00:00Z", count: 1 },
      { expires: "not a date", count: 1 },
      { expires: "2026-11-02T00:00:00Z", count: 0 },
    ];
    for (const c of cases) {
      const clip = build({ share_url: "https://s/1", share_expires_at: c.expires });
      expect([clip.shareCount, clip.shareUrl !== null], String(c.expires)).toEqual([c.count, c.count === 1]);
    }
  });

  it("reads sizes, durations, encoders and missing numbers", () => {
    const clip = build({
      size_bytes: 1.5 * 2 ** 30,
      duration_seconds: 89.6,
      codec: "hevc_nvenc",
      fps: Number.NaN,
      view_count: undefined as never,
      local_path: null,
      cloud_state: "synced",
    });
    expect([clip.size, clip.duration, clip.codec, clip.fps, clip.views, clip.local, clip.cloudSaved]).toEqual([
      "1.50 GB",
      "01:30",
      "NVENC H.265",
      0,
      0,
      false,
      true,
    ]);
    expect(build({ size_bytes: 1000 }).size).toBe("1 MB");
    expect(build({ codec: undefined as never }).codec).toBe("Media Foundation");
  });

  it("reads an invalid capture date as now", () => {
    expect(build({ created_at: "garbage" }).capturedAtMs).toBe(now);
  });
});

describe("merging the cloud library", () => {
  const clip = (id: string, over: Partial<Clip>): Clip => ({
    ...clipFromRecord(clipRecord(id) as ClipRecord, none, Date.now()),
    ...over,
  });

  it("keeps the local side of a clip in both and adds the cloud's facts", () => {
    const mine = clip("a", { title: "Mine", starred: true, thumbPath: "/t/a.jpg", views: 0 });
    const cloud = clip("a", {
      title: "Cloud",
      local: false,
      localPath: null,
      starred: false,
      cloudSaved: true,
      thumbUrl: "thumbs/a",
      shareUrl: "https://s/a",
      shareCount: 1,
      views: 7,
    });
    const [merged] = mergeClips([mine], [cloud]);
    expect(merged).toMatchObject({
      title: "Mine",
      starred: true,
      local: true,
      localPath: "/clips/a.mp4",
      thumbPath: "/t/a.jpg",
      cloudSaved: true,
      thumbUrl: "thumbs/a",
      shareUrl: "https://s/a",
      shareCount: 1,
      views: 7,
    });
  });

  it("sorts newest first", () => {
    const merged = mergeClips([clip("old", { capturedAgeHours: 9 })], [clip("new", { capturedAgeHours: 1 })]);
    expect(merged.map((c) => c.id)).toEqual(["new", "old"]);
  });
});

describe("loading the library", () => {
  let shell: FakeShell;
  let store: Library;
  beforeEach(() => {
    vi.useFakeTimers();
    shell = nativeShell();
    store = new Library();
  });
  afterEach(() => {
    store.disposeEffectsForTests();
    vi.useRealTimers();
    removeFakeShell();
  });

  const logged = () =>
    shell.named("log_frontend").map((c) => (c.args as { message: string }).message);

  it("retries list_clips and shows the list after 450 ms", async () => {
    let calls = 0;
    shell.answers.set("list_clips", () => {
      calls++;
      if (calls < 3) throw "catalog is still opening";
      return [clipRecord("a")];
    });
    const loaded = store.hydrateLibrary();
    await settle();
    await vi.advanceTimersByTimeAsync(449);
    expect(store.clips).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await loaded).toBe(true);
    expect(store.clips.map((c) => c.id)).toEqual(["a"]);
    expect(logged()).toContain("loaded 1 local library clips (attempt 3)");
    expect(logged()).toContain(
      "list_clips failed (attempt 1), retrying: catalog is still opening",
    );
  });

  it("gives up after eight attempts with the error and keeps what is shown", async () => {
    shell.answers.set("list_clips", () => {
      throw "no catalog";
    });
    shell.answers.set("cloud_restore_library", () => [
      clipRecord("cloud", { local_path: null, cloud_state: "synced" }),
    ]);
    await store.restoreCloudLibrary();
    const loaded = store.hydrateLibrary();
    await vi.advanceTimersByTimeAsync(8050);
    expect(await loaded).toBe(false);
    expect(shell.named("list_clips").length).toBeGreaterThanOrEqual(8);
    expect(store.libraryError).toBe("Could not load your clip library yet. no catalog");
    expect(store.clips.map((c) => c.id)).toEqual(["cloud"]);
  });

  it("keeps cloud-only clips of a restore that came first, and never un-locals a clip", async () => {
    shell.answers.set("cloud_restore_library", () => [
      clipRecord("both", { title: "Cloud title", local_path: null, cloud_state: "synced", starred: false }),
      clipRecord("cloudOnly", { local_path: null, cloud_state: "synced", created_at: "2026-11-04T00:00:00Z" }),
      clipRecord("share", { remote_key: "shares/x" }),
    ]);
    shell.answers.set("list_clips", () => [clipRecord("both", { title: "Mine", starred: true })]);
    let held = true;
    const hydrate = shell.answers.get("list_clips")!;
    shell.answers.set("list_clips", (args) => (held ? Promise.reject("not yet") : hydrate(args)));
    await store.restoreCloudLibrary();
    held = false;
    await vi.advanceTimersByTimeAsync(200);
    await settle();

    expect(store.libraryLoaded).toBe(true);
    const byId = Object.fromEntries(store.clips.map((c) => [c.id, c]));
    expect(Object.keys(byId).sort()).toEqual(["both", "cloudOnly"]);
    expect(byId.both).toMatchObject({ title: "Mine", starred: true, local: true, cloudSaved: true });
    expect(byId.cloudOnly).toMatchObject({ local: false, cloudSaved: true });
  });

  it("shares one load between callers", async () => {
    shell.answers.set("list_clips", () => [clipRecord("a")]);
    const [a, b] = [store.hydrateLibrary(), store.hydrateLibrary()];
    expect(await a).toBe(true);
    expect(await b).toBe(true);
    expect(shell.named("list_clips")).toHaveLength(1);
  });

  it("moves relative times with the store clock", async () => {
    vi.setSystemTime(Date.parse("2026-11-03T12:00:00Z"));
    store.now = Date.now();
    shell.answers.set("list_clips", () => [clipRecord("a", { created_at: "2026-11-03T11:50:00Z" })]);
    await store.hydrateLibrary();
    const before = store.clips[0];
    expect(before?.capturedAt).toBe("10 min ago");
    store.now = Date.parse("2026-11-03T12:30:00Z");
    expect(store.clips[0]?.capturedAt).toBe("40 min ago");
  });
});
