// The live preview's decisions as plain functions of the output clock: which
// main-track clip plays, where the element and the extra media stand, their
// volumes, the grab zones on the picture and the snapping of drags. The
// component only applies what these answer to its media elements.

import type { AudioClip, CaptionItem, OverlayClip, TimelineClip } from "./edl";

/** The preview canvas never draws more than 720 lines. */
export function previewCanvasSize(outW: number, outH: number): { width: number; height: number; scale: number } {
  const scale = Math.min(1, 720 / Math.max(1, outH));
  return { width: Math.max(1, Math.round(outW * scale)), height: Math.max(1, Math.round(outH * scale)), scale };
}

/** Index of the clip whose output window holds `t`, or -1 past the track. */
export function clipIndexAt(timeline: readonly TimelineClip[], t: number): number {
  return timeline.findIndex((c) => c.outputStart <= t && t < c.outputEnd);
}

export const gainOf = (db: number): number => (db <= -60 ? 0 : Math.pow(10, db / 20));

/** Gain with linear fades measured from the item's output start and end. */
export function fadedVolume(gainDb: number, start: number, end: number, fadeIn: number, fadeOut: number, t: number): number {
  let v = gainOf(gainDb);
  const into = t - start;
  const toEnd = end - t;
  if (fadeIn > 0 && into < fadeIn) v *= Math.max(0, into) / fadeIn;
  if (fadeOut > 0 && toEnd < fadeOut) v *= Math.max(0, toEnd) / fadeOut;
  return Math.min(1, Math.max(0, v));
}

/** The main element's volume: the recording's own sound of the active clip. */
export function linkedVolume(clip: TimelineClip | null | undefined, t: number, recordingMuted: boolean): number {
  if (recordingMuted || !clip || clip.audioDetached) return 0;
  return fadedVolume(clip.audioGainDb, clip.outputStart, clip.outputEnd, clip.audioFadeInSec, clip.audioFadeOutSec, t);
}

/** Clock from the element while clip `c` plays; held at its start while a source loads. */
export function clockOf(c: TimelineClip, elementTime: number, switchPending: boolean): number {
  return switchPending ? c.outputStart : c.outputStart + Math.max(0, elementTime - c.sourceIn);
}

export const TAIL_MIN = 0.1;
export const BOUNDARY_LEAD = 0.03;
export const LOOP_WINDOW = 0.02;

/** What the play loop does when clip `index` reaches its out-point. */
export type Boundary = { kind: "stay" } | { kind: "next"; index: number } | { kind: "tail" } | { kind: "loop" };

export function boundaryStep(timeline: readonly TimelineClip[], index: number, elementTime: number, total: number): Boundary {
  const c = timeline[index];
  if (!c || elementTime < c.sourceOut - BOUNDARY_LEAD) return { kind: "stay" };
  if (index + 1 < timeline.length) return { kind: "next", index: index + 1 };
  const videoEnd = timeline[timeline.length - 1]!.outputEnd;
  return total - videoEnd > TAIL_MIN ? { kind: "tail" } : { kind: "loop" };
}

/** Tail mode's wall-clock advance; within the loop window it wraps to 0. */
export function tailStep(clock: number, elapsed: number, total: number): { clock: number; loop: boolean } {
  const next = clock + Math.max(0, elapsed);
  if (next >= total - LOOP_WINDOW) return { clock: 0, loop: true };
  return { clock: next, loop: false };
}

/** Where a seek to `t` lands: the black tail, or a clip and its source time. */
export type SeekPlan = { kind: "tail"; clock: number } | { kind: "clip"; clock: number; index: number; sourceTime: number };

export function seekPlan(timeline: readonly TimelineClip[], t: number, total: number): SeekPlan | null {
  const clock = Math.min(Math.max(0, t), Math.max(0, total));
  if (timeline.length === 0) return null;
  const videoEnd = timeline[timeline.length - 1]!.outputEnd;
  if (clock >= videoEnd - 0.001 && total - videoEnd > TAIL_MIN) return { kind: "tail", clock };
  let index = clipIndexAt(timeline, clock);
  if (index < 0) index = timeline.length - 1;
  const c = timeline[index]!;
  const sourceTime = Math.min(c.sourceOut, c.sourceIn + Math.max(0, clock - c.outputStart));
  return { kind: "clip", clock, index, sourceTime };
}

export const PREROLL = 2;
export const RESEEK = 0.08;

/** An extra media element's place: left alone, parked at its in-point, or playing. */
export type MediaPlan = { kind: "idle" } | { kind: "park"; at: number } | { kind: "play"; at: number; volume: number };

export function overlayPlan(o: OverlayClip, clock: number, recordingMuted: boolean): MediaPlan {
  const length = Math.max(0, o.sourceOut - o.sourceIn);
  const start = o.timelineStart;
  const end = start + length;
  if (clock < start - PREROLL || clock > end) return { kind: "idle" };
  const at = o.sourceIn + Math.min(Math.max(0, clock - start), length);
  if (clock < start || clock >= end) return { kind: "park", at };
  const volume = o.muted || recordingMuted ? 0 : fadedVolume(o.audioGainDb, start, end, o.audioFadeInSec, o.audioFadeOutSec, clock);
  return { kind: "play", at, volume };
}

const audioWindow = (a: AudioClip) => ({ start: a.timelineStart, end: a.timelineStart + Math.max(0, a.sourceOut - a.sourceIn) });

/** Volume of a free audio clip or a stem at the clock (0 outside its window). */
export function audioVolume(a: AudioClip, clock: number, recordingMuted: boolean): number {
  const { start, end } = audioWindow(a);
  if (recordingMuted || clock < start || clock >= end) return 0;
  return fadedVolume(a.gainDb, start, end, a.fadeInSec, a.fadeOutSec, clock);
}

export function audioPlan(a: AudioClip, clock: number, recordingMuted: boolean): MediaPlan {
  const { start, end } = audioWindow(a);
  if (clock < start || clock >= end) return { kind: "idle" };
  return { kind: "play", at: a.sourceIn + (clock - start), volume: audioVolume(a, clock, recordingMuted) };
}

/** Recording stems play through the audio context: track 1 and up. */
export const isStem = (a: AudioClip): boolean => (a.trackIndex ?? 0) >= 1;

export const stemKey = (sourceId: string, track: number): string => `${sourceId}#${track}`;

/** The (source, track) pairs the stems need, as one comparable text. */
export function stemSetSignature(audio: readonly AudioClip[]): string {
  const keys = new Set(audio.filter(isStem).map((a) => stemKey(a.sourceId, a.trackIndex!)));
  return [...keys].sort().join("|");
}

/** The stem clips sounding at the clock, as a sorted id list. */
export function activeStemSignature(audio: readonly AudioClip[], clock: number): string {
  return audio
    .filter((a) => isStem(a) && clock >= audioWindow(a).start && clock < audioWindow(a).end)
    .map((a) => a.id)
    .sort()
    .join("|");
}

/** Buffer offset of a stem restarted at the clock. */
export const stemOffset = (a: AudioClip, clock: number): number => Math.max(0, a.sourceIn + (clock - a.timelineStart));

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** A caption's grab zone in percent of the picture. */
export function captionZone(c: Pick<CaptionItem, "text" | "style">, outW: number, outH: number): { width: number; height: number } {
  const size = c.style.sizeScale;
  const chars = c.text.length || 6;
  return {
    height: clamp(size * 170, 7, 40),
    width: clamp(((chars * 0.55 * size * outH) / Math.max(1, outW)) * 100, 14, 92),
  };
}

/** An overlay's box in percent of the picture. */
export function overlayBox(
  o: Pick<OverlayClip, "scale">,
  video: { width: number; height: number } | null,
  canvasW: number,
  canvasH: number,
): { width: number; height: number } {
  const aspect = video && video.width > 0 && video.height > 0 ? video.height / video.width : 9 / 16;
  return { width: o.scale * 100, height: o.scale * aspect * (canvasW / Math.max(1, canvasH)) * 100 };
}

export const resizeScale = (pointerX: number, overlayX: number): number => clamp(2 * Math.abs(pointerX - overlayX), 0.05, 1);

export const SNAP = 0.018;
const SNAP_X = [0.5];
const SNAP_Y = [0.14, 1 / 3, 0.5, 2 / 3, 0.86];

function snapAxis(v: number, lines: readonly number[]): { v: number; locked: number | null } {
  for (const line of lines) if (Math.abs(v - line) <= SNAP + 1e-9) return { v: line, locked: line };
  return { v, locked: null };
}

/** Pointer fractions snapped to the guides; a locked axis shows its line. */
export function snapPoint(x: number, y: number): { x: number; y: number; guideX: number | null; guideY: number | null } {
  const sx = snapAxis(clamp(x, 0, 1), SNAP_X);
  const sy = snapAxis(clamp(y, 0, 1), SNAP_Y);
  return { x: sx.v, y: sy.v, guideX: sx.locked, guideY: sy.locked };
}

/** Pointer position as fractions of the element's box. */
export function pointerFraction(clientX: number, clientY: number, box: { left: number; top: number; width: number; height: number }): { x: number; y: number } {
  return {
    x: box.width > 0 ? (clientX - box.left) / box.width : 0,
    y: box.height > 0 ? (clientY - box.top) / box.height : 0,
  };
}
