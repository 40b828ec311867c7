// The player around jsdom's video element: the poster, the preview range, the
// capture-phase frame keys and the decoder release on removal.

import { flushSync, mount, unmount } from "svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import ClipPlayer from "../ClipPlayer.svelte";

describe("the clip player", () => {
  let root: ReturnType<typeof mount> | null = null;
  let video: HTMLVideoElement;

  beforeEach(() => {
    // jsdom has no media pipeline: a paused element with a settable time.
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(function (this: HTMLMediaElement) {
      Object.defineProperty(this, "paused", { value: true, configurable: true });
      this.dispatchEvent(new Event("pause"));
    });
    vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(async function (this: HTMLMediaElement) {
      Object.defineProperty(this, "paused", { value: false, configurable: true });
      this.dispatchEvent(new Event("play"));
    });
    vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
  });
  afterEach(() => {
    if (root) unmount(root);
    root = null;
    document.body.innerHTML = "";
    vi.restoreAllMocks();
  });

  function start(props: Record<string, unknown> = {}) {
    root = mount(ClipPlayer, { target: document.body, props: { src: "/asset?path=a.mp4", poster: "/p.jpg", ...props } });
    flushSync();
    video = document.querySelector("video")!;
    let time = 0;
    Object.defineProperty(video, "currentTime", {
      get: () => time,
      set: (t: number) => {
        time = t;
      },
      configurable: true,
    });
    Object.defineProperty(video, "duration", { value: 15, configurable: true });
    Object.defineProperty(video, "paused", { value: true, configurable: true });
    video.dispatchEvent(new Event("loadedmetadata"));
    video.dispatchEvent(new Event("canplay"));
    flushSync();
  }
  const hover = () => {
    document.querySelector(".player")!.dispatchEvent(new Event("pointerenter"));
    flushSync();
  };
  const press = (key: string) => {
    window.dispatchEvent(new KeyboardEvent("keydown", { key, cancelable: true }));
    flushSync();
  };

  it("decodes the first frame while paused and fades the poster once it is ready", () => {
    start();
    expect(video.currentTime).toBe(0.001);
    const poster = document.querySelector(".poster")!;
    expect(poster.classList.contains("gone")).toBe(false);
    video.dispatchEvent(new Event("loadeddata"));
    flushSync();
    expect(poster.classList.contains("gone")).toBe(true);
  });

  it("steps one frame with the arrows while hovered, before the clip view sees them", () => {
    start();
    video.currentTime = 0;
    const seen: string[] = [];
    window.addEventListener("keydown", (e) => seen.push(e.key), { once: true });
    hover();
    press("ArrowRight");
    expect(video.currentTime).toBeCloseTo(1 / 60, 6);
    expect(seen).toEqual([]);
    video.currentTime = 0;
    press("ArrowLeft");
    expect(video.currentTime).toBe(0);
  });

  it("plays the preview range from its start and holds at its end", async () => {
    start({ rangeStart: 2, rangeEnd: 5 });
    document.querySelector<HTMLButtonElement>(".big-play")!.click();
    expect(video.currentTime).toBe(2);
    video.currentTime = 5.2;
    video.dispatchEvent(new Event("timeupdate"));
    flushSync();
    expect([video.currentTime, video.paused]).toEqual([5, true]);
    document.querySelector<HTMLButtonElement>(".big-play")!.click();
    expect(video.currentTime).toBe(2);
  });

  it("pauses when the window is hidden and lets go of the source on removal", () => {
    start();
    document.querySelector<HTMLButtonElement>(".big-play")!.click();
    flushSync();
    window.dispatchEvent(new CustomEvent("torvex:frontend-visible", { detail: { visible: false } }));
    expect(video.paused).toBe(true);
    window.dispatchEvent(new CustomEvent("torvex:frontend-visible", { detail: { visible: true } }));
    expect(video.paused).toBe(true);
    const loads = vi.mocked(HTMLMediaElement.prototype.load).mock.calls.length;
    unmount(root!);
    root = null;
    expect(video.hasAttribute("src")).toBe(false);
    expect(vi.mocked(HTMLMediaElement.prototype.load).mock.calls.length).toBe(loads + 1);
  });

  it("says so when the source cannot load", () => {
    start();
    expect(document.querySelector(".load-error")).toBeNull();
    video.dispatchEvent(new Event("error"));
    flushSync();
    expect(document.querySelector('[role="alert"]')?.textContent).toBe("Could not load this clip.");
    expect(document.querySelector(".spinner")).toBeNull();
  });
});
