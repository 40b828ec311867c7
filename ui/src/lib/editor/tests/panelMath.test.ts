// @vitest-environment node
import { describe, expect, it } from "vitest";
import { addCaption, createProjectFromClip, groupCaptions, type EditorProject } from "../edl";
import {
  STYLE_PRESETS,
  formatTimecode,
  gainToPercent,
  nextGroupName,
  parseTimecode,
  percentToGain,
  presetActive,
  restyle,
  scopeLine,
} from "../panelMath";

function threeCaptions(): { p: EditorProject; ids: string[] } {
  let p = createProjectFromClip({ id: "c", duration: "0:30", resolution: "1280x720", localPath: "/c.mp4" });
  const ids: string[] = [];
  for (const t of [0, 4, 8]) {
    const made = addCaption(p, { text: `line ${t}`, timelineStart: t });
    p = made.project;
    ids.push(made.id);
  }
  return { p, ids };
}

describe("panel conversions", () => {
  it.each([
    { percent: 0, db: -60 },
    { percent: 100, db: 0 },
    { percent: 150, db: 3.5218 },
    { percent: 50, db: -6.0206 },
  ])("volume $percent % is $db dB and back", ({ percent, db }) => {
    expect(percentToGain(percent)).toBeCloseTo(db, 3);
    expect(gainToPercent(percentToGain(percent))).toBe(percent);
  });

  it("reads anything at or below -60 dB as 0 %", () => {
    expect(gainToPercent(-80)).toBe(0);
    expect(gainToPercent(Number.NaN)).toBe(0);
  });

  it.each([
    { text: "1:02.15", fps: 30, sec: 62.5 },
    { text: "2", fps: 30, sec: 2 },
    { text: "0:05.30", fps: 60, sec: 5.5 },
    { text: "abc", fps: 30, sec: null },
    { text: "1:2:3", fps: 30, sec: null },
    { text: "-1", fps: 30, sec: null },
    { text: "", fps: 30, sec: null },
  ])("timecode $text at $fps fps is $sec", ({ text, fps, sec }) => {
    const got = parseTimecode(text, fps);
    if (sec === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(sec, 9);
  });

  it("formats timecodes with a carried second", () => {
    expect(formatTimecode(62.5, 30)).toBe("1:02.15");
    expect(formatTimecode(1.999, 30)).toBe("0:02.00");
    expect(formatTimecode(3, 0)).toBe("0:03.00");
  });

  it("names a new group with the lowest free number", () => {
    expect(nextGroupName({})).toBe("Group 1");
    expect(nextGroupName({ g1: { name: "Group 1" }, g3: { name: "Group 3" } })).toBe("Group 2");
  });

  it("restyles every caption under All and only the selected one under One", () => {
    const { p, ids } = threeCaptions();
    const comic = STYLE_PRESETS.find((s) => s.name === "Comic")!;
    const all = restyle(p, p.captions[1]!, "all", { style: comic.style });
    expect(all.captions.map((c) => presetActive(comic, c.style))).toEqual([true, true, true]);
    const one = restyle(p, p.captions[1]!, "one", { style: comic.style });
    expect(one.captions.map((c) => presetActive(comic, c.style))).toEqual([false, true, false]);
    // "group" without a group acts as "one".
    const group = restyle(p, p.captions[1]!, "group", { style: comic.style });
    expect(group.captions.map((c) => c.id === ids[1] && presetActive(comic, c.style))).toEqual([false, true, false]);
  });

  it("reads the scope line", () => {
    const { p, ids } = threeCaptions();
    expect(scopeLine(p, p.captions[0]!, "all")).toBe("Styling all 3 captions");
    const grouped = groupCaptions(p, ids.slice(0, 2), "g1", "Intro");
    expect(scopeLine(grouped, grouped.captions[0]!, "group")).toBe('Styling "Intro" (2 captions)');
    expect(scopeLine(grouped, grouped.captions[2]!, "group")).toBe("Styling this caption");
    const unnamed = { ...grouped, captionGroups: {} };
    expect(scopeLine(unnamed, unnamed.captions[0]!, "group")).toBe("Styling this group (2 captions)");
    const single = groupCaptions(p, ids.slice(0, 1), "g2", "Solo");
    expect(scopeLine(single, single.captions[0]!, "group")).toBe('Styling "Solo" (1 caption)');
  });
});
