// The windowed grid's row arithmetic: only rows near the view are rendered and
// padding stands in for the rest, so the full height never changes.

export function columnsFor(width: number, minColWidth: number, gap: number): number {
  if (!(width > 0) || !(minColWidth > 0)) return 1;
  return Math.max(1, Math.floor((width + gap) / (minColWidth + gap)));
}

export interface WindowInput {
  count: number;
  columns: number;
  pitch: number;
  overscan: number;
  viewTop: number;
  viewHeight: number;
  rowGap: number;
  /** An item index kept rendered (the focused tile), or -1. */
  keep: number;
}

export interface WindowRange {
  startRow: number;
  endRow: number;
  rows: number;
  padTop: number;
  padBottom: number;
  /** The full grid's height: rows × pitch − gap. */
  total: number;
  firstIndex: number;
  endIndex: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function windowRange(input: WindowInput): WindowRange {
  const c = Math.max(1, Math.floor(input.columns));
  const p = Math.max(1, input.pitch);
  const rows = Math.ceil(Math.max(0, input.count) / c);
  if (rows === 0) {
    return { startRow: 0, endRow: 0, rows: 0, padTop: 0, padBottom: 0, total: 0, firstIndex: 0, endIndex: 0 };
  }
  let start = clamp(Math.floor(input.viewTop / p) - input.overscan, 0, rows);
  let end = clamp(Math.ceil((input.viewTop + input.viewHeight) / p) + input.overscan, 0, rows);
  if (input.keep >= 0 && input.keep < input.count) {
    const r = Math.floor(input.keep / c);
    start = Math.min(start, r);
    end = Math.max(end, r + 1);
  }
  end = Math.max(end, start);
  return {
    startRow: start,
    endRow: end,
    rows,
    padTop: start * p,
    padBottom: (rows - end) * p,
    total: rows * p - input.rowGap,
    firstIndex: start * c,
    endIndex: Math.min(input.count, end * c),
  };
}
