// @vitest-environment node
import { describe, expect, it } from "vitest";
import { moveAudio, setAudioRange, addAudio, addSource, createProjectFromClip, videoTimeline } from "../edl";
import {
  dragGhost,
  filmstripTiles,
  ghostCommit,
  packRows,
  rulerTicks,
  snap,
  snapPoints,
  tickStep,
  timeAt,
  waveformColumns,
  zoomAround,
  type Ghost,
} from "../timelineMath";

describe("timeline maths", () => {
  it.each([
    { total: 60, zoom: 20, step: 1 },
    { total: 60, zoom: 1, step: 15 },
    { total: 12, zoom: 1, step: 1 },
    { total: 40, zoom: 1, step: 5 },
    { total: 600, zoom: 1, step: 60 },
  ])("ticks every $step s for $total s at zoom $zoom", ({ total, zoom, step }) => {
    expect(tickStep(total, zoom)).toBe(step);
  });

  it("labels ticks up to the total", () => {
    const ticks = rulerTicks(60, 20);
    expect(ticks).toHaveLength(61);
    expect(ticks.at(-1)).toEqual({ t: 60, label: "01:00" });
    expect(rulerTicks(65, 1).map((t) => t.label)).toEqual(["00:00", "00:15", "00:30", "00:45", "01:00"]);
  });

  it("packs overlapping captions into two rows and touching ones into one", () => {
    const rows = packRows([
      { id: "b", start: 2, end: 4 },
      { id: "a", start: 0, end: 3 },
      { id: "c", start: 3, end: 5 },
    ]);
    expect(rows.map((r) => r.map((i) => i.id))).toEqual([["a", "c"], ["b"]]);
  });

  it("snaps within 8 px to the playhead, not farther, and leaves out the dragged item", () => {
    // 800 px over 80 s: 8 px is 0.8 s.
    const points = snapPoints(
      { total: 80, playhead: 10, video: [{ outputStart: 0, outputEnd: 80 }], others: [{ id: "me", start: 10.5, end: 12 }] },
      "me",
    );
    expect(points).not.toContain(10.5);
    expect(snap(10.7, points, 800, 80)).toEqual({ value: 10, guide: 10 });
    expect(snap(10.9, points, 800, 80)).toEqual({ value: 10.9, guide: null });
  });

  it("maps the pointer to a clamped time", () => {
    expect(timeAt(150, 100, 500, 50)).toBe(5);
    expect(timeAt(50, 100, 500, 50)).toBe(0);
    expect(timeAt(900, 100, 500, 50)).toBe(50);
  });

  const ghost = (edge: "in" | "out", over: Partial<Ghost> = {}): Ghost => ({
    kind: "audio",
    id: "a1",
    sourceId: "imp-1",
    edge,
    offset: 5,
    sourceIn: 2,
    sourceOut: 8,
    sourceDuration: 10,
    ...over,
  });

  it.each([
    { name: "out edge past the source", edge: "out" as const, at: 30, sourceIn: 2, sourceOut: 10 },
    { name: "out edge before in + 0.1", edge: "out" as const, at: 5, sourceIn: 2, sourceOut: 2.1 },
    { name: "out edge, unknown duration", edge: "out" as const, at: 30, sourceIn: 2, sourceOut: 8, over: { sourceDuration: 0 } },
    { name: "in edge before 0", edge: "in" as const, at: 1, sourceIn: 0, sourceOut: 8 },
    { name: "in edge past out - 0.1", edge: "in" as const, at: 20, sourceIn: 7.9, sourceOut: 8 },
  ])("the ghost clamps: $name", ({ edge, at, sourceIn, sourceOut, over }) => {
    const g = dragGhost(ghost(edge, over), at);
    expect(g.sourceIn).toBeCloseTo(sourceIn, 9);
    expect(g.sourceOut).toBeCloseTo(sourceOut, 9);
  });

  it("trimming 1 s off an audio clip's start keeps the rest at the same output time", () => {
    let p = createProjectFromClip({ id: "c", duration: "0:20", resolution: "1280x720", localPath: "/c.mp4" });
    p = addSource(p, { id: "imp-1", localPath: "/m.mp3", durationSeconds: 10, width: 0, height: 0, fps: 30, hasAudio: true, label: "m" });
    const made = addAudio(p, { sourceId: "imp-1", sourceIn: 0, sourceOut: 10, timelineStart: 4 });
    p = made.project;
    const before = videoTimeline(p);
    // The ghost of its in-edge dragged from output 4 to 5.
    const g = dragGhost({ kind: "audio", id: made.id, sourceId: "imp-1", edge: "in", offset: 4, sourceIn: 0, sourceOut: 10, sourceDuration: 10 }, 5);
    // Nothing is applied until the release.
    expect(videoTimeline(p)).toEqual(before);
    const commit = ghostCommit(g);
    p = setAudioRange(moveAudio(p, made.id, commit.start!), made.id, commit.sourceIn, commit.sourceOut);
    const a = p.audio[0]!;
    expect([a.timelineStart, a.sourceIn, a.sourceOut]).toEqual([5, 1, 10]);
    expect(ghostCommit({ ...g, kind: "video" }).start).toBeNull();
  });

  it("zooms around the anchor and clamps to [1, 20]", () => {
    // The time under x = 300 of a 1000 px view at zoom 1 is 30 %; at 1.2 it stays under x = 300.
    const z = zoomAround(1, 1.2, 300, 0, 1000);
    expect(z.zoom).toBeCloseTo(1.2);
    expect((z.scrollLeft + 300) / (1000 * z.zoom)).toBeCloseTo(0.3);
    expect(zoomAround(19, 1.5, 0, 0, 1000).zoom).toBe(20);
    expect(zoomAround(1.2, 1 / 1.5, 500, 100, 1000)).toEqual({ zoom: 1, scrollLeft: 0 });
  });

  it("draws the filmstrip tiles of the window and a bar per waveform column", () => {
    const frames = [0.5, 1.5, 2.5, 3.5, 4.5].map((t) => ({ t }));
    const tiles = filmstripTiles(frames, 1, 3, 200);
    expect(tiles.map((t) => [t.frame.t, t.x])).toEqual([[0.5, -50], [1.5, 50], [2.5, 150], [3.5, 250]]);
    expect(tiles[0]!.width).toBe(100);
    expect(filmstripTiles(frames, 2, 2, 200)).toEqual([]);
    expect(filmstripTiles([], 0, 2, 200)).toEqual([]);
    const peaks = new Float32Array([0, 0.5, 1, 0.25]);
    expect(waveformColumns(peaks, 4, 0, 4, 4, 30)).toEqual([1, 10, 20, 5]);
    expect(waveformColumns(peaks, 4, 1, 3, 1, 30)).toEqual([10]);
    expect(waveformColumns(peaks, 0, 0, 4, 4, 30)).toEqual([]);
  });
});
