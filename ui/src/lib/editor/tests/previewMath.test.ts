import { describe, expect, it } from "vitest";
import type { AudioClip, OverlayClip, TimelineClip } from "../edl";
import { DEFAULT_CAPTION_STYLE } from "../../export/renderSpec";
import {
  activeStemSignature,
  boundaryStep,
  captionZone,
  clockOf,
  linkedVolume,
  overlayBox,
  overlayPlan,
  pointerFraction,
  previewCanvasSize,
  resizeScale,
  seekPlan,
  snapPoint,
  stemSetSignature,
  tailStep,
} from "../previewMath";

const clip = (over: Partial<TimelineClip> = {}): TimelineClip => ({
  id: "c",
  sourceId: "src",
  sourceIn: 0,
  sourceOut: 10,
  audioGainDb: 0,
  audioFadeInSec: 0,
  audioFadeOutSec: 0,
  index: 0,
  outputStart: 0,
  outputEnd: 10,
  ...over,
});

const overlay = (over: Partial<OverlayClip> = {}): OverlayClip => ({
  id: "o",
  sourceId: "imp-1",
  sourceIn: 3,
  sourceOut: 8,
  timelineStart: 20,
  x: 0.8,
  y: 0.2,
  scale: 0.3,
  cornerRadius: 0,
  opacity: 1,
  audioGainDb: 0,
  audioFadeInSec: 0,
  audioFadeOutSec: 0,
  muted: false,
  ...over,
});

const stem = (id: string, start: number, track = 1, sourceId = "src"): AudioClip => ({
  id,
  sourceId,
  sourceIn: 0,
  sourceOut: 5,
  timelineStart: start,
  gainDb: 0,
  fadeInSec: 0,
  fadeOutSec: 0,
  label: id,
  trackIndex: track,
});

describe("linked volume of the main element", () => {
  it.each([
    { name: "unity gain", c: clip(), t: 5, muted: false, want: 1 },
    { name: "-6 dB", c: clip({ audioGainDb: -6 }), t: 5, muted: false, want: Math.pow(10, -6 / 20) },
    { name: "-60 dB is silence", c: clip({ audioGainDb: -60 }), t: 5, muted: false, want: 0 },
    { name: "+6 dB clamps to 1", c: clip({ audioGainDb: 6 }), t: 5, muted: false, want: 1 },
    { name: "half-way through a 2 s fade-in", c: clip({ audioFadeInSec: 2 }), t: 1, muted: false, want: 0.5 },
    { name: "fade-in from the clip's output start", c: clip({ outputStart: 10, outputEnd: 20, audioFadeInSec: 2 }), t: 10.5, muted: false, want: 0.25 },
    { name: "1 s before the end of a 4 s fade-out", c: clip({ audioFadeOutSec: 4 }), t: 9, muted: false, want: 0.25 },
    { name: "detached", c: clip({ audioDetached: true }), t: 5, muted: false, want: 0 },
    { name: "recording audio muted", c: clip(), t: 5, muted: true, want: 0 },
    { name: "no active clip", c: null, t: 5, muted: false, want: 0 },
  ])("$name", ({ c, t, muted, want }) => {
    expect(linkedVolume(c, t, muted)).toBeCloseTo(want, 6);
  });
});

describe("overlay media", () => {
  it("is left alone 10 s ahead, parked at its in-point 1.5 s before, plays in its window", () => {
    const o = overlay();
    expect(overlayPlan(o, 10, false)).toEqual({ kind: "idle" });
    expect(overlayPlan(o, 18.5, false)).toEqual({ kind: "park", at: 3 });
    expect(overlayPlan(o, 22, false)).toEqual({ kind: "play", at: 5, volume: 1 });
    expect(overlayPlan(o, 25.5, false)).toEqual({ kind: "idle" });
  });

  it("is silent when muted or when the recording audio is muted", () => {
    expect(overlayPlan(overlay({ muted: true }), 22, false)).toMatchObject({ kind: "play", volume: 0 });
    expect(overlayPlan(overlay(), 22, true)).toMatchObject({ kind: "play", volume: 0 });
    expect(overlayPlan(overlay({ audioFadeInSec: 4 }), 21, false)).toMatchObject({ volume: 0.25 });
  });
});

describe("play loop and seeking", () => {
  const two = [clip({ id: "a", sourceIn: 2, sourceOut: 6, outputStart: 0, outputEnd: 4 }), clip({ id: "b", sourceId: "imp", sourceIn: 0, sourceOut: 3, index: 1, outputStart: 4, outputEnd: 7 })];

  it("moves to the next clip 0.03 s before the out-point, then tails or loops", () => {
    expect(boundaryStep(two, 0, 5.9, 7)).toEqual({ kind: "stay" });
    expect(boundaryStep(two, 0, 5.975, 7)).toEqual({ kind: "next", index: 1 });
    // The total exceeds the video by more than 0.1 s: a black tail.
    expect(boundaryStep(two, 1, 2.98, 7.2)).toEqual({ kind: "tail" });
    expect(boundaryStep(two, 1, 2.98, 7.1)).toEqual({ kind: "loop" });
    expect(boundaryStep(two, 1, 2.98, 7)).toEqual({ kind: "loop" });
  });

  it("holds the clock at the clip's start while its file loads", () => {
    expect(clockOf(two[1]!, 1.5, false)).toBe(5.5);
    expect(clockOf(two[1]!, 1.5, true)).toBe(4);
    expect(clockOf(two[0]!, 1, false)).toBe(0);
  });

  it("advances the tail by wall time and loops within 0.02 s of the end", () => {
    expect(tailStep(8, 0.5, 10)).toEqual({ clock: 8.5, loop: false });
    expect(tailStep(9.975, 0.01, 10)).toEqual({ clock: 0, loop: true });
    expect(tailStep(9.97, 0.005, 10)).toMatchObject({ loop: false });
    expect(tailStep(9.9, 0.05, 10).clock).toBeCloseTo(9.95, 9);
  });

  it("seeks into clips, the tail and past the ends", () => {
    expect(seekPlan(two, 5, 7)).toEqual({ kind: "clip", clock: 5, index: 1, sourceTime: 1 });
    expect(seekPlan(two, 1, 7)).toEqual({ kind: "clip", clock: 1, index: 0, sourceTime: 3 });
    expect(seekPlan(two, -3, 7)).toMatchObject({ kind: "clip", clock: 0, index: 0, sourceTime: 2 });
    // Without a tail the end lands on the last clip's out-point.
    expect(seekPlan(two, 99, 7)).toEqual({ kind: "clip", clock: 7, index: 1, sourceTime: 3 });
    expect(seekPlan(two, 7, 9)).toEqual({ kind: "tail", clock: 7 });
    expect(seekPlan(two, 8, 9)).toEqual({ kind: "tail", clock: 8 });
    expect(seekPlan([], 1, 1)).toBeNull();
  });
});

describe("detached stems", () => {
  it("decodes per (source, track) set and restarts when the active set changes", () => {
    const a = stem("a", 0, 1);
    const b = stem("b", 4, 2);
    const c = stem("c", 0, 1);
    const free = { ...stem("m", 0), trackIndex: undefined };
    expect(stemSetSignature([b, a, c, free])).toBe("src#1|src#2");
    expect(stemSetSignature([a, b])).toBe(stemSetSignature([b, a]));
    expect(activeStemSignature([c, a, b, free], 1)).toBe("a|c");
    expect(activeStemSignature([c, a, b], 4.5)).toBe("a|b|c");
    expect(activeStemSignature([c, a, b], 6)).toBe("b");
  });
});

describe("direct manipulation", () => {
  it("sizes caption grab zones within their clamps", () => {
    const style = (sizeScale: number) => ({ ...DEFAULT_CAPTION_STYLE, sizeScale });
    // 0.058 × 170 = 9.86 %; 10 chars × 0.55 × 0.058 × 1080/1920 × 100 = 17.9 %.
    const mid = captionZone({ text: "0123456789", style: style(0.058) }, 1920, 1080);
    expect(mid.height).toBeCloseTo(9.86, 6);
    expect(mid.width).toBeCloseTo(17.94375, 4);
    expect(captionZone({ text: "", style: style(0.03) }, 1920, 1080)).toEqual({ height: 7, width: 14 });
    expect(captionZone({ text: "x".repeat(120), style: style(0.3) }, 1080, 1920)).toEqual({ height: 40, width: 92 });
  });

  it("sizes overlay boxes from their video, 16:9 until known", () => {
    expect(overlayBox({ scale: 0.3 }, null, 1920, 1080).height).toBeCloseTo(30, 6);
    expect(overlayBox({ scale: 0.5 }, { width: 1000, height: 1000 }, 1080, 1920)).toEqual({ width: 50, height: 28.125 });
    expect(resizeScale(0.9, 0.5)).toBeCloseTo(0.8, 9);
    expect(resizeScale(0.5, 0.5)).toBe(0.05);
    expect(resizeScale(0, 0.9)).toBe(1);
  });

  it("puts a drag to the centre of a 4:5 picture at (0.5, 0.5)", () => {
    const size = previewCanvasSize(1080, 1350);
    expect(size).toEqual({ width: 576, height: 720, scale: 720 / 1350 });
    const box = { left: 100, top: 40, width: 288, height: 360 };
    const f = pointerFraction(100 + 144, 40 + 180, box);
    expect(snapPoint(f.x, f.y)).toEqual({ x: 0.5, y: 0.5, guideX: 0.5, guideY: 0.5 });
  });

  it.each([
    { at: [0.518, 0.14], want: { x: 0.5, y: 0.14, guideX: 0.5, guideY: 0.14 } },
    { at: [0.519, 0.12], want: { x: 0.519, y: 0.12, guideX: null, guideY: null } },
    { at: [0.2, 0.35], want: { x: 0.2, y: 1 / 3, guideX: null, guideY: 1 / 3 } },
    { at: [0.7, 0.85], want: { x: 0.7, y: 0.86, guideX: null, guideY: 0.86 } },
    { at: [1.4, -0.2], want: { x: 1, y: 0, guideX: null, guideY: null } },
  ])("snaps $at within 0.018", ({ at, want }) => {
    const got = snapPoint(at[0]!, at[1]!);
    expect(got.x).toBeCloseTo(want.x, 9);
    expect(got.y).toBeCloseTo(want.y, 9);
    expect(got.guideX).toBe(want.guideX);
    if (want.guideY === null) expect(got.guideY).toBeNull();
    else expect(got.guideY).toBeCloseTo(want.guideY, 9);
  });
});
