// The timeline's geometry as pure functions: positions, ruler ticks, row
// packing, snapping, the ghost of a trim, zoom around an anchor, and which
// filmstrip tiles and waveform bars to draw. The component only binds them.

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 20;
export const SNAP_PX = 8;
const PACK_SLACK = 0.001;
const MIN_GHOST = 0.1;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** Percent of the lane width at which a time sits. */
export function pct(time: number, total: number): number {
  return total > 0 ? clamp((time / total) * 100, 0, 100) : 0;
}

/** Percent width of a span, not capped at 100, at least `min`. */
export function widthPct(duration: number, total: number, min: number): number {
  return Math.max(min, total > 0 ? (duration / total) * 100 : 0);
}

/** The time under a pointer at `x` over lanes starting at `left` of `width` pixels. */
export function timeAt(x: number, left: number, width: number, total: number): number {
  if (!(width > 0)) return 0;
  return clamp(((x - left) / width) * total, 0, total);
}

/** Two-digit minutes and seconds, the seconds rounded. */
export function mmss(sec: number): string {
  const s = Math.max(0, Math.round(Number.isFinite(sec) ? sec : 0));
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

export function tickStep(total: number, zoom: number): number {
  const span = total / zoom;
  if (span <= 12) return 1;
  if (span <= 45) return 5;
  if (span <= 150) return 15;
  return 60;
}

export function rulerTicks(total: number, zoom: number): { t: number; label: string }[] {
  const step = tickStep(total, zoom);
  const ticks: { t: number; label: string }[] = [];
  for (let i = 0; i * step <= total + 1e-9; i++) ticks.push({ t: i * step, label: mmss(i * step) });
  return ticks;
}

export interface Span {
  id: string;
  start: number;
  end: number;
}

/** First-fit rows by start time; an item may start where the last one ends. */
export function packRows<T extends Span>(items: readonly T[]): T[][] {
  const rows: T[][] = [];
  for (const item of [...items].sort((a, b) => a.start - b.start)) {
    const row = rows.find((r) => r[r.length - 1]!.end <= item.start + PACK_SLACK);
    if (row) row.push(item);
    else rows.push([item]);
  }
  return rows;
}

export interface SnapItems {
  total: number;
  playhead: number;
  video: readonly { outputStart: number; outputEnd: number }[];
  others: readonly Span[];
}

/** Points a drag snaps to, leaving out the dragged item itself. */
export function snapPoints(items: SnapItems, draggedId: string | null): number[] {
  const points = [0, items.total, items.playhead];
  for (const v of items.video) points.push(v.outputStart, v.outputEnd);
  for (const o of items.others) if (o.id !== draggedId) points.push(o.start, o.end);
  return points;
}

/** The nearest point within 8 pixels replaces the value and gets the guide. */
export function snap(
  value: number,
  points: readonly number[],
  lanesWidth: number,
  total: number,
): { value: number; guide: number | null } {
  const tolerance = lanesWidth > 0 ? (SNAP_PX / lanesWidth) * total : 0;
  let best: number | null = null;
  for (const p of points) {
    const d = Math.abs(p - value);
    if (d <= tolerance && (best === null || d < Math.abs(best - value))) best = p;
  }
  return best === null ? { value, guide: null } : { value: best, guide: best };
}

export interface Ghost {
  kind: "video" | "audio" | "overlay";
  id: string;
  sourceId: string;
  edge: "in" | "out";
  /** Output start minus source in: where source time 0 would sit. */
  offset: number;
  sourceIn: number;
  sourceOut: number;
  /** 0 or less when unknown. */
  sourceDuration: number;
}

/** The ghost's window while its edge is dragged to `pointerTime` (already snapped). */
export function dragGhost(g: Ghost, pointerTime: number): Ghost {
  const t = pointerTime - g.offset;
  if (g.edge === "in") return { ...g, sourceIn: clamp(t, 0, g.sourceOut - MIN_GHOST) };
  const limit = g.sourceDuration > 0 ? g.sourceDuration : g.sourceOut;
  return { ...g, sourceOut: Math.min(limit, Math.max(t, g.sourceIn + MIN_GHOST)) };
}

/** What a release commits: a new range, and for free items the start that
 * keeps the remaining picture or sound at the same output time. */
export function ghostCommit(g: Ghost): { start: number | null; sourceIn: number; sourceOut: number } {
  return {
    start: g.kind === "video" ? null : g.offset + g.sourceIn,
    sourceIn: g.sourceIn,
    sourceOut: g.sourceOut,
  };
}

/**
 * A zoom change that keeps the time under the anchor (pixels from the
 * view's left edge) where it was; answers the zoom and the scroll position.
 */
export function zoomAround(
  zoom: number,
  factor: number,
  anchorX: number,
  scrollLeft: number,
  viewWidth: number,
): { zoom: number; scrollLeft: number } {
  const next = clamp(zoom * factor, MIN_ZOOM, MAX_ZOOM);
  if (!(viewWidth > 0)) return { zoom: next, scrollLeft: 0 };
  const fraction = (scrollLeft + anchorX) / (viewWidth * zoom);
  const maxScroll = viewWidth * next - viewWidth;
  return { zoom: next, scrollLeft: clamp(fraction * viewWidth * next - anchorX, 0, Math.max(0, maxScroll)) };
}

export interface Tile<F> {
  frame: F;
  /** Centre of the tile in pixels. */
  x: number;
  width: number;
}

/** Which sampled frames to draw for the source window [start, end] on a canvas of `width`. */
export function filmstripTiles<F extends { t: number }>(
  frames: readonly F[],
  start: number,
  end: number,
  width: number,
): Tile<F>[] {
  const span = end - start;
  if (frames.length === 0 || !(span > 0) || !(width > 0)) return [];
  const inside = frames.filter((f) => f.t >= start && f.t <= end).length;
  const tile = Math.max(1, Math.ceil(width / Math.max(1, inside)));
  const tiles: Tile<F>[] = [];
  for (const frame of frames) {
    if (frame.t < start - span || frame.t > end + span) continue;
    const x = ((frame.t - start) / span) * width;
    if (x + tile / 2 < 0 || x - tile / 2 > width) continue;
    tiles.push({ frame, x, width: tile });
  }
  return tiles;
}

/** One bar height per pixel column for [sourceIn, sourceOut] of a track. */
export function waveformColumns(
  peaks: ArrayLike<number>,
  duration: number,
  sourceIn: number,
  sourceOut: number,
  width: number,
  height: number,
): number[] {
  const count = peaks.length;
  if (count === 0 || !(duration > 0) || !(sourceOut > sourceIn) || !(width >= 1)) return [];
  const columns = Math.floor(width);
  const out: number[] = [];
  for (let x = 0; x < columns; x++) {
    const fraction = columns > 1 ? x / (columns - 1) : 0;
    const t = sourceIn + fraction * (sourceOut - sourceIn);
    const peak = peaks[clamp(Math.floor((t / duration) * count), 0, count - 1)]!;
    out.push(Math.max(1, peak * (height - 10)));
  }
  return out;
}
