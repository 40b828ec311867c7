// The player's pure rules: the readout, the buffered end and the preview range.

const two = (n: number) => String(n).padStart(2, "0");

export function formatTime(seconds: number): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "0:00";
  // Rounded as the clip's details round its length, so a 29.97 s clip reads 0:30 in both.
  const total = Math.round(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export interface Ranges {
  length: number;
  start(i: number): number;
  end(i: number): number;
}

/** The end of the last range starting at or before now + 0.1 s, else of the last range. */
export function bufferedEnd(ranges: Ranges, current: number): number {
  if (ranges.length === 0) return 0;
  for (let i = ranges.length - 1; i >= 0; i--) {
    if (ranges.start(i) <= current + 0.1) return ranges.end(i);
  }
  return ranges.end(ranges.length - 1);
}

export interface PlayRange {
  start: number;
  end: number;
}

const known = (d: number) => Number.isFinite(d) && d > 0;

/** The effective range, or null when the ends do not make one. */
export function previewRange(start: number | undefined, end: number | undefined, duration: number): PlayRange | null {
  if (typeof start !== "number" || typeof end !== "number") return null;
  if (!Number.isFinite(start) || !Number.isFinite(end) || !(end > start)) return null;
  const s = Math.max(0, start);
  let e = Math.max(s, end);
  if (known(duration)) e = Math.min(e, duration);
  return { start: Math.min(s, e), end: e };
}

/** A seek target held in the range, else in 0 to the duration once known. */
export function clampSeek(time: number, range: PlayRange | null, duration: number): number {
  const t = Number.isFinite(time) ? time : 0;
  if (range) return Math.min(range.end, Math.max(range.start, t));
  return Math.max(0, known(duration) ? Math.min(duration, t) : t);
}

/** Where play starts: at the range start when at/after its end (less 30 ms) or before it. */
export function playStart(current: number, range: PlayRange | null): number | null {
  if (!range) return null;
  if (current >= range.end - 0.03 || current < range.start) return range.start;
  return null;
}

export function frameSeconds(fps: number): number {
  return fps > 0 ? 1 / fps : 1 / 60;
}

export const SPEEDS = [0.5, 1, 2] as const;

export function nextSpeed(rate: number): number {
  const at = SPEEDS.indexOf(rate as (typeof SPEEDS)[number]);
  return SPEEDS[(at + 1) % SPEEDS.length]!;
}
