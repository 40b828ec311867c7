// @vitest-environment node
import { describe, expect, it } from "vitest";
import { bufferedEnd, clampSeek, formatTime, nextSpeed, playStart, previewRange } from "../player";

const ranges = (...r: [number, number][]) => ({
  length: r.length,
  start: (i: number) => r[i]![0],
  end: (i: number) => r[i]![1],
});

describe("player rules", () => {
  it.each<[number, string]>([
    [0, "0:00"],
    [247, "4:07"],
    [59.9, "1:00"],
    [29.97, "0:30"],
    [29.4, "0:29"],
    [3600, "1:00:00"],
    [3900, "1:05:00"],
    [Number.NaN, "0:00"],
    [Infinity, "0:00"],
    [-1, "0:00"],
  ])("readout of %d is %s", (s, want) => {
    expect(formatTime(s)).toBe(want);
  });

  it.each<[string, ReturnType<typeof ranges>, number, number]>([
    ["none", ranges(), 3, 0],
    ["the range holding now", ranges([0, 4], [6, 9]), 2, 4],
    ["a range starting just ahead", ranges([0, 4], [6, 9]), 5.95, 9],
    ["the last range when all start later", ranges([5, 7], [8, 9]), 1, 9],
  ])("buffered end: %s", (_n, r, now, want) => {
    expect(bufferedEnd(r, now)).toBe(want);
  });

  it.each<[number | undefined, number | undefined, number, { start: number; end: number } | null]>([
    [2, 5, 15, { start: 2, end: 5 }],
    [-1, 5, 15, { start: 0, end: 5 }],
    [2, 30, 15, { start: 2, end: 15 }],
    [2, 30, Number.NaN, { start: 2, end: 30 }],
    [5, 5, 15, null],
    [5, 2, 15, null],
    [undefined, 5, 15, null],
    [Number.NaN, 5, 15, null],
  ])("range %s–%s with duration %d", (s, e, d, want) => {
    expect(previewRange(s, e, d)).toEqual(want);
  });

  it("holds seeks and the start of play in the range", () => {
    const r = { start: 2, end: 5 };
    expect([clampSeek(1, r, 15), clampSeek(9, r, 15), clampSeek(3, r, 15)]).toEqual([2, 5, 3]);
    expect([clampSeek(-1, null, 15), clampSeek(20, null, 15), clampSeek(20, null, Number.NaN)]).toEqual([0, 15, 20]);
    expect([playStart(4.98, r), playStart(1, r), playStart(3, r), playStart(3, null)]).toEqual([2, 2, null, null]);
    expect([nextSpeed(0.5), nextSpeed(1), nextSpeed(2)]).toEqual([1, 2, 0.5]);
  });
});
