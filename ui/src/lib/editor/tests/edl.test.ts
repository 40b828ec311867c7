// @vitest-environment node
import { describe, expect, it } from "vitest";
import * as edl from "../edl";
import type { CaptionItem, EditorProject, SourceAnchor } from "../edl";
import { DEFAULT_CAPTION_STYLE } from "../../export/renderSpec";

const base = (duration = "0:10") =>
  edl.createProjectFromClip({ id: "clip-1", duration, resolution: "1920x1080", fps: 60, localPath: "/v/a.mp4" });

/** A 10 s source cut into clips of the given source ranges. */
function track(...ranges: [number, number][]): EditorProject {
  const p = base();
  return { ...p, video: ranges.map(([a, b], i) => ({ ...p.video[0]!, id: `c${i}`, sourceIn: a, sourceOut: b })) };
}

function anchored(id: string, clipId: string, anchor: Partial<SourceAnchor>): CaptionItem {
  const a: SourceAnchor = { clipId, sourceId: "src", sourceIn: 0, sourceOut: 1, text: "", ...anchor };
  return {
    id,
    timelineStart: 0,
    durationSec: a.sourceOut - a.sourceIn,
    text: a.text,
    x: 0.5,
    y: 0.8,
    style: { ...DEFAULT_CAPTION_STYLE },
    words: a.words,
    sourceAnchor: a,
  };
}

const threeWords = { text: "one two three", sourceIn: 2, sourceOut: 5, words: [
  { text: "one", startMs: 0, endMs: 800 },
  { text: "two", startMs: 1000, endMs: 1800 },
  { text: "three", startMs: 2000, endMs: 2900 },
] };

describe("createProjectFromClip", () => {
  it.each([
    ["abc", 0.1],
    ["", 0.1],
    ["1:xx", 0.1],
    ["1:05", 65],
    ["0:00", 0.1],
    ["1:02:03", 3723],
  ])("duration label %j gives %d s", (label, seconds) => {
    const p = base(label);
    expect(p.sources.src!.durationSeconds).toBe(seconds);
    expect(p.video).toHaveLength(1);
    expect(p.video[0]).toMatchObject({ sourceIn: 0, sourceOut: seconds, audioGainDb: 0 });
  });

  it.each([
    ["2560x1440", 2560, 1440],
    ["2560 × 1440", 2560, 1440],
    ["1280 X 720", 1280, 720],
    ["", 1920, 1080],
    ["wide", 1920, 1080],
  ])("resolution %j gives %d × %d", (label, width, height) => {
    const p = edl.createProjectFromClip({ id: "c", duration: "0:05", resolution: label });
    expect(p.sources.src).toMatchObject({ width, height, fps: 60, localPath: "", label: "Recording", hasAudio: true });
  });

  it.each([
    [["target", "microphone", "app:Discord.exe"], [["Game", 1], ["Mic", 2], ["Discord", 3]]],
    [["system"], [["Desktop", 0]]],
    [[], []],
  ])("labels %j give stems %j", (labels, want) => {
    const p = edl.createProjectFromClip({ id: "c", duration: "0:05", resolution: "", audioTrackLabels: labels });
    expect(p.stems.map((s) => [s.label, s.trackIndex])).toEqual(want);
  });

  it("places the watermark at the saved corner and starts otherwise empty", () => {
    const p = edl.createProjectFromClip({ id: "c", duration: "0:05", resolution: "", fps: 0 }, "bl");
    expect(p).toMatchObject({
      schemaVersion: 3,
      primaryClipId: "c",
      watermark: true,
      watermarkX: 0.18,
      watermarkY: 0.87,
      format: "landscape",
      verticalFit: "fill",
      mobileAspectRatio: "9:16",
      overlays: [],
      audio: [],
      captions: [],
      captionGroups: {},
      fadeInSec: 0,
      fadeOutSec: 0,
    });
    expect(p.sources.src!.fps).toBe(60);
  });
});

describe("splitVideoAt", () => {
  it.each([0.04, 9.96, -1, 10, 20])("at %d s near or past an edge does nothing", (t) => {
    const p = track([0, 10]);
    expect(edl.splitVideoAt(p, t)).toBe(p);
  });

  it("splits the middle of a 10 s clip into 5 s + 5 s and cuts a spanning caption in two", () => {
    let p = track([0, 10]);
    p = edl.setClipFadeIn(edl.setClipFadeOut(edl.setClipGainDb(p, "c0", -3), "c0", 1), "c0", 1);
    p = { ...p, captions: [anchored("cap", "c0", { sourceIn: 4, sourceOut: 6, text: "across" })] };
    const out = edl.splitVideoAt(p, 5);
    const [left, right] = out.video;
    expect(left).toMatchObject({ id: "c0", sourceIn: 0, sourceOut: 5, audioFadeInSec: 1, audioFadeOutSec: 0 });
    expect(right).toMatchObject({ sourceIn: 5, sourceOut: 10, audioFadeInSec: 0, audioFadeOutSec: 1, audioGainDb: -3 });
    expect(right!.id).not.toBe("c0");
    expect(out.captions).toHaveLength(2);
    const [kept, copy] = out.captions;
    expect(kept).toMatchObject({ id: "cap", timelineStart: 4, durationSec: 1, sourceAnchor: { clipId: "c0" } });
    expect(copy!.id).not.toBe("cap");
    expect(copy).toMatchObject({ timelineStart: 5, durationSec: 1, sourceAnchor: { clipId: right!.id, sourceIn: 4 } });
  });

  it("moves a caption that starts after the cut to the right part under its own id", () => {
    const p = { ...track([0, 10]), captions: [anchored("late", "c0", { sourceIn: 7, sourceOut: 8, text: "late" })] };
    const out = edl.splitVideoAt(p, 5);
    expect(out.captions).toHaveLength(1);
    expect(out.captions[0]).toMatchObject({ id: "late", timelineStart: 7, sourceAnchor: { clipId: out.video[1]!.id } });
  });
});

describe("deleteVideoClip", () => {
  it("leaves the only clip in place", () => {
    const p = track([0, 10]);
    expect(edl.deleteVideoClip(p, "c0")).toBe(p);
  });

  it("closes the gap of the middle of three and drops its anchored captions", () => {
    const p = {
      ...track([0, 2], [2, 5], [5, 9]),
      captions: [
        anchored("on-middle", "c1", { sourceIn: 3, sourceOut: 4, text: "gone" }),
        anchored("on-last", "c2", { sourceIn: 6, sourceOut: 7, text: "stays" }),
      ],
    };
    const out = edl.deleteVideoClip(p, "c1");
    expect(edl.videoTimeline(out).map((c) => [c.id, c.outputStart, c.outputEnd])).toEqual([
      ["c0", 0, 2],
      ["c2", 2, 6],
    ]);
    expect(out.captions.map((c) => [c.id, c.timelineStart])).toEqual([["on-last", 3]]);
  });
});

describe("range rule", () => {
  it.each([
    [5, 3, 2.9, 3],
    [2, 12, 2, 10],
    [-4, 4, 0, 4],
    [9.99, 10, 9.9, 10],
  ])("in %d out %d on a 10 s source gives [%d, %d]", (a, b, wantIn, wantOut) => {
    const out = edl.setVideoClipRange(track([0, 10]), "c0", a, b).video[0]!;
    expect(out.sourceIn).toBeCloseTo(wantIn, 9);
    expect(out.sourceOut).toBeCloseTo(wantOut, 9);
  });

  it("takes the requested out point when the source length is unknown", () => {
    const added = edl.addAudio(base(), { sourceId: "imp-x", sourceOut: 4 });
    const out = edl.setAudioRange(added.project, added.id, 1, 30).audio[0]!;
    expect([out.sourceIn, out.sourceOut, out.label]).toEqual([1, 30, "Audio"]);
  });
});

describe("caption reflow on trims", () => {
  it("trims away the first word and restores the full text when the clip widens again", () => {
    const p = { ...track([0, 10]), captions: [anchored("cap", "c0", threeWords)] };
    const trimmed = edl.setVideoClipRange(p, "c0", 3, 10);
    const cap = trimmed.captions[0]!;
    expect(cap.text).toBe("two three");
    expect(cap.words!.map((w) => [w.text, w.startMs, w.endMs])).toEqual([
      ["two", 0, 800],
      ["three", 1000, 1900],
    ]);
    expect(cap.timelineStart).toBeCloseTo(0, 9);
    expect(cap.durationSec).toBeCloseTo(1.9, 9);
    expect(cap.sourceAnchor).toEqual(p.captions[0]!.sourceAnchor);

    const widened = edl.setVideoClipRange(trimmed, "c0", 0, 10).captions[0]!;
    expect(widened.text).toBe("one two three");
    expect(widened.words).toEqual(threeWords.words);
    expect(widened.timelineStart).toBeCloseTo(2, 9);
    expect(widened.durationSec).toBeCloseTo(2.9, 9);
  });

  it("drops an anchored caption whose words are all trimmed away", () => {
    const p = { ...track([0, 10]), captions: [anchored("cap", "c0", threeWords)] };
    expect(edl.setVideoClipRange(p, "c0", 5.5, 10).captions).toEqual([]);
  });
});

describe("updateCaption", () => {
  const withWords = (words: { text: string; startMs: number; endMs: number }[]) => {
    const added = edl.addCaption(base(), { text: words.map((w) => w.text).join(" "), timelineStart: 1 });
    return { p: { ...added.project, captions: [{ ...added.project.captions[0]!, words }] }, id: added.id };
  };

  it.each([
    [
      "two words to a bb c",
      [{ text: "x", startMs: 0, endMs: 500 }, { text: "y", startMs: 500, endMs: 1000 }],
      "a bb c",
      [["a", 0, 250], ["bb", 250, 750], ["c", 750, 1000]],
    ],
    [
      "same count keeps each word's time",
      [{ text: "x", startMs: -5, endMs: 300 }, { text: "y", startMs: 400, endMs: 350 }],
      "p q",
      [["p", 0, 300], ["q", 400, 400]],
    ],
    [
      "lengths count UTF-16 units",
      [{ text: "x", startMs: 100, endMs: 400 }],
      "😀 a b",
      [["😀", 100, 250], ["a", 250, 325], ["b", 325, 400]],
    ],
  ])("%s", (_name, words, text, want) => {
    const { p, id } = withWords(words);
    const out = edl.updateCaption(p, id, { text }).captions[0]!;
    expect(out.words!.map((w) => [w.text, w.startMs, w.endMs])).toEqual(want);
  });

  it("drops timings for blank text and merges style patches", () => {
    const { p, id } = withWords([{ text: "x", startMs: 0, endMs: 500 }]);
    const out = edl.updateCaption(p, id, { text: "  ", style: { color: "#00ff00" }, fadeInSec: -2 }).captions[0]!;
    expect(out.words).toBeUndefined();
    expect(out.style).toEqual({ ...DEFAULT_CAPTION_STYLE, color: "#00ff00" });
    expect(out.fadeInSec).toBe(0);
  });

  it("re-bases the anchor on the caption's current place", () => {
    const p = { ...track([0, 2], [4, 10]), captions: [anchored("cap", "c1", { sourceIn: 5, sourceOut: 6, text: "hi there" })] };
    const placed = edl.setVideoClipRange(p, "c0", 0, 2);
    const out = edl.updateCaption(placed, "cap", { text: "hello" }).captions[0]!;
    expect(out.sourceAnchor).toMatchObject({ clipId: "c1", sourceIn: 5, sourceOut: 6, text: "hello" });
  });
});

describe("detachAudio", () => {
  it("adds one Clip track without stems and does nothing the second time", () => {
    const p = track([0, 4], [4, 9]);
    const once = edl.detachAudio(p, "c1");
    expect(once.audio).toHaveLength(1);
    expect(once.audio[0]).toMatchObject({ label: "Clip", trackIndex: 0, sourceIn: 4, sourceOut: 9, timelineStart: 4, gainDb: 0 });
    expect(once.video[1]!.audioDetached).toBe(true);
    expect(edl.detachAudio(once, "c1")).toBe(once);
    expect(edl.editorIntent(once).clips[1]!.audioGainDb).toBe(-120);
  });

  it("adds one audio clip per stem", () => {
    const p = edl.createProjectFromClip({ id: "c", duration: "0:05", resolution: "", audioTrackLabels: ["target", "mic"] });
    const out = edl.detachAudio(p, p.video[0]!.id);
    expect(out.audio.map((a) => [a.label, a.trackIndex])).toEqual([["Game", 1], ["Mic", 2]]);
  });
});

describe("caption groups", () => {
  it("keeps names only for groups in use", () => {
    let p = base();
    const a = edl.addCaption(p, { text: "a" });
    const b = edl.addCaption(a.project, { text: "b" });
    p = edl.groupCaptions(b.project, [a.id], "g1", "First");
    p = edl.groupCaptions(p, [a.id, b.id], "g2", "Second");
    expect(p.captionGroups).toEqual({ g2: { name: "Second" } });
    expect(edl.renameCaptionGroup(p, "g1", "x")).toBe(p);
    p = edl.removeCaption(edl.removeCaption(p, a.id), b.id);
    expect(p.captionGroups).toEqual({});
  });
});

describe("untouchedAudio", () => {
  it.each([
    ["the whole clip", (p: EditorProject) => p, true],
    ["trimmed 0.04 s at its start", (p: EditorProject) => edl.setVideoClipRange(p, "c0", 0.04, 10), true],
    ["trimmed 0.06 s at its start", (p: EditorProject) => edl.setVideoClipRange(p, "c0", 0.06, 10), false],
    ["with the track muted", (p: EditorProject) => edl.setAudioMuted(p, true), false],
    ["with a gain", (p: EditorProject) => edl.setClipGainDb(p, "c0", 1), false],
    ["with a fade", (p: EditorProject) => edl.setClipFadeOut(p, "c0", 0.5), false],
    ["split in two", (p: EditorProject) => edl.splitVideoAt(p, 5), false],
    ["with a caption past the end", (p: EditorProject) => edl.addCaption(p, { text: "x", timelineStart: 9 }).project, false],
    ["with a caption inside", (p: EditorProject) => edl.addCaption(p, { text: "x", timelineStart: 2 }).project, true],
    ["with a muted overlay", (p: EditorProject) => {
      const o = edl.addOverlay(p, { sourceId: "imp-1", sourceOut: 2 });
      return edl.setOverlayMuted(o.project, o.id, true);
    }, true],
    ["with a sounding overlay", (p: EditorProject) => edl.addOverlay(p, { sourceId: "imp-1", sourceOut: 2 }).project, false],
  ])("%s: %s", (_name, edit, want) => {
    expect(edl.editorIntent(edit(track([0, 10]))).untouchedAudio).toBe(want);
  });
});

describe("compilation", () => {
  it("turns the project into a preview spec and an export intent", () => {
    let p = track([1, 4], [6, 8]);
    const o = edl.addOverlay(p, { sourceId: "imp-1", sourceIn: 0, sourceOut: 2, timelineStart: 1.5 });
    p = edl.addCaption(o.project, { text: "hello", timelineStart: 0.25 }).project;
    p = edl.addCaption(p, { text: "   " }).project;
    p = edl.addAudio(p, { sourceId: "imp-2", sourceOut: 3, label: "Music" }).project;
    p = edl.setFadeIn(p, 9);

    const spec = edl.buildPreviewSpec(p, 1280, 720, 30);
    expect(spec.output).toMatchObject({ width: 1280, height: 720, fps: 30, bitrateBps: 16_000_000 });
    expect(spec.durationSeconds).toBe(5);
    expect(spec.fade).toEqual({ inSec: 5, outSec: 0 });
    expect(spec.layers.map((l) => l.kind)).toEqual(["source", "overlay", "watermark", "text"]);
    expect(spec.layers[1]).toMatchObject({ frameKey: o.id, startMs: 1500, endMs: 3500 });
    expect(spec.layers[3]).toMatchObject({ overlay: { text: "hello", startMs: 250, endMs: 3250 } });

    const intent = edl.editorIntent(p);
    expect(intent.clips.map((c) => [c.sourceInSec, c.sourceOutSec])).toEqual([[1, 4], [6, 8]]);
    expect(intent.outputDurationSec).toBe(5);
    expect(intent.audio[0]).toMatchObject({ sourceId: "imp-2", sourceOutSec: 3 });
    expect(intent.maxBitrateBps).toBeUndefined();
    expect(edl.intentSourceIds(p)).toEqual(["src", "imp-1", "imp-2"]);

    const vertical = edl.buildPreviewSpec(edl.setWatermark(edl.setFormat(p, "vertical"), false), 1280, 720, 30);
    expect(vertical.output).toMatchObject({ width: 1080, height: 1920 });
    expect(vertical.layers.some((l) => l.kind === "watermark")).toBe(false);
  });

  it("lets fitToDuration refine the single whole-source clip", () => {
    const p = edl.fitToDuration(track([0, 10]), 10.4);
    expect(p.sources.src!.durationSeconds).toBe(10.4);
    expect(p.video[0]!.sourceOut).toBe(10.4);
    const cut = edl.fitToDuration(track([0.5, 10]), 10.4);
    expect(cut.video[0]!.sourceOut).toBe(10);
  });
});

function deepFreeze<T>(value: T): T {
  if (value && typeof value === "object") {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
}

function frozenProject(): EditorProject {
  let p = edl.createProjectFromClip({ id: "c", duration: "0:10", resolution: "", audioTrackLabels: ["target", "mic"] });
  p = { ...p, video: [{ ...p.video[0]!, id: "v1" }] };
  p = edl.splitVideoAt(p, 5);
  p = { ...p, captions: [anchored("cap", "v1", threeWords)] };
  const o = edl.addOverlay(p, { sourceId: "src", sourceOut: 2 });
  const a = edl.addAudio(o.project, { sourceId: "src", sourceOut: 2 });
  p = edl.groupCaptions(a.project, ["cap"], "g", "Group");
  return deepFreeze({ ...p, overlays: [{ ...p.overlays[0]!, id: "o1" }], audio: [{ ...p.audio[0]!, id: "a1" }] });
}

type Op = (p: EditorProject, n: number) => unknown;
const operations: [string, Op][] = [
  ["splitVideoAt", (p, n) => edl.splitVideoAt(p, n)],
  ["deleteVideoClip", (p) => edl.deleteVideoClip(p, "v1")],
  ["appendVideoClip", (p, n) => edl.appendVideoClip(p, { sourceId: "src", sourceOut: n }).project],
  ["setVideoClipRange", (p, n) => edl.setVideoClipRange(p, "v1", n, 4)],
  ["setVideoClipRange out", (p, n) => edl.setVideoClipRange(p, "v1", 1, n)],
  ["setClipGainDb", (p, n) => edl.setClipGainDb(p, "v1", n)],
  ["setClipFadeIn", (p, n) => edl.setClipFadeIn(p, "v1", n)],
  ["setClipFadeOut", (p, n) => edl.setClipFadeOut(p, "v1", n)],
  ["setAudioMuted", (p) => edl.setAudioMuted(p, true)],
  ["detachAudio", (p) => edl.detachAudio(p, "v1")],
  ["addCaption", (p, n) => edl.addCaption(p, { text: "x", timelineStart: n }).project],
  ["moveCaption", (p, n) => edl.moveCaption(p, "cap", n)],
  ["setCaptionDuration", (p, n) => edl.setCaptionDuration(p, "cap", n)],
  ["setCaptionPos", (p, n) => edl.setCaptionPos(p, "cap", n, 0.5)],
  ["updateCaption", (p, n) => edl.updateCaption(p, "cap", { text: "a b c d", fadeInSec: n })],
  ["updateCaption text", (p) => edl.updateCaption(p, "cap", { text: "a b c d", style: { uppercase: false } })],
  ["updateCaptionGroup", (p, n) => edl.updateCaptionGroup(p, "g", { fadeOutSec: n })],
  ["updateAllCaptions", (p, n) => edl.updateAllCaptions(p, { style: { sizeScale: n } })],
  ["setCaptionGroupPos", (p, n) => edl.setCaptionGroupPos(p, "g", 0.5, n)],
  ["setAllCaptionsPos", (p, n) => edl.setAllCaptionsPos(p, n, n)],
  ["groupCaptions", (p) => edl.groupCaptions(p, ["cap"], "h", "Other")],
  ["ungroupCaption", (p) => edl.ungroupCaption(p, "g")],
  ["renameCaptionGroup", (p) => edl.renameCaptionGroup(p, "g", "New")],
  ["removeCaption", (p) => edl.removeCaption(p, "cap")],
  ["removeCaptionGroup", (p) => edl.removeCaptionGroup(p, "g")],
  ["addOverlay", (p, n) => edl.addOverlay(p, { sourceId: "src", sourceOut: 2, x: n }).project],
  ["moveOverlay", (p, n) => edl.moveOverlay(p, "o1", n)],
  ["setOverlayRange", (p, n) => edl.setOverlayRange(p, "o1", 0, n)],
  ["setOverlayTransform", (p, n) => edl.setOverlayTransform(p, "o1", { scale: n })],
  ["setOverlayStyle", (p, n) => edl.setOverlayStyle(p, "o1", { opacity: n })],
  ["setOverlayGainDb", (p, n) => edl.setOverlayGainDb(p, "o1", n)],
  ["setOverlayMuted", (p) => edl.setOverlayMuted(p, "o1", true)],
  ["removeOverlay", (p) => edl.removeOverlay(p, "o1")],
  ["addAudio", (p, n) => edl.addAudio(p, { sourceId: "src", sourceOut: n }).project],
  ["moveAudio", (p, n) => edl.moveAudio(p, "a1", n)],
  ["setAudioRange", (p, n) => edl.setAudioRange(p, "a1", n, 2)],
  ["setAudioGainDb", (p, n) => edl.setAudioGainDb(p, "a1", n)],
  ["setAudioFadeIn", (p, n) => edl.setAudioFadeIn(p, "a1", n)],
  ["setAudioFadeOut", (p, n) => edl.setAudioFadeOut(p, "a1", n)],
  ["removeAudio", (p) => edl.removeAudio(p, "a1")],
  ["setFormat", (p) => edl.setFormat(p, "vertical")],
  ["setVerticalFit", (p) => edl.setVerticalFit(p, "fit")],
  ["setMobileAspectRatio", (p) => edl.setMobileAspectRatio(p, "4:5")],
  ["setWatermark", (p) => edl.setWatermark(p, false)],
  ["setWatermarkPos", (p, n) => edl.setWatermarkPos(p, n, 0.2)],
  ["setFadeIn", (p, n) => edl.setFadeIn(p, n)],
  ["setFadeOut", (p, n) => edl.setFadeOut(p, n)],
  ["fitToDuration", (p, n) => edl.fitToDuration(p, n)],
];
const takesNumber = (op: Op) => op.length > 1;
const targetsAnId = new Set([
  "deleteVideoClip", "setVideoClipRange", "setVideoClipRange out", "setClipGainDb", "setClipFadeIn", "setClipFadeOut",
  "detachAudio", "moveCaption", "setCaptionDuration", "setCaptionPos", "updateCaption", "updateCaption text",
  "updateCaptionGroup", "setCaptionGroupPos", "ungroupCaption", "renameCaptionGroup", "removeCaption",
  "removeCaptionGroup", "moveOverlay", "setOverlayRange", "setOverlayTransform", "setOverlayStyle",
  "setOverlayGainDb", "setOverlayMuted", "removeOverlay", "moveAudio", "setAudioRange", "setAudioGainDb",
  "setAudioFadeIn", "setAudioFadeOut", "removeAudio",
]);

describe("every operation", () => {
  it.each(operations)("%s leaves a frozen project alone and refuses non-finite numbers", (_name, op) => {
    const p = frozenProject();
    const snapshot = structuredClone(p);
    expect(() => op(p, 2.5)).not.toThrow();
    expect(p).toEqual(snapshot);
    if (!takesNumber(op)) return;
    for (const bad of [Number.NaN, Number.POSITIVE_INFINITY, Number.NEGATIVE_INFINITY]) {
      expect(op(p, bad)).toEqual(snapshot);
    }
  });

  it.each(operations.filter(([name]) => targetsAnId.has(name)))("%s on an id no item has changes nothing", (_name, op) => {
    const p = frozenProject();
    const unknown = (JSON.parse(JSON.stringify(p)) as EditorProject);
    // Renaming every id makes the op's target unknown.
    const renamed: EditorProject = {
      ...unknown,
      video: unknown.video.map((c, i) => ({ ...c, id: `zz${i}` })),
      overlays: unknown.overlays.map((o) => ({ ...o, id: "zz-o" })),
      audio: unknown.audio.map((a) => ({ ...a, id: "zz-a" })),
      captions: unknown.captions.map((c) => ({ ...c, id: "zz-c", groupId: "zz-g" })),
      captionGroups: { "zz-g": { name: "Group" } },
    };
    expect(op(renamed, 2.5)).toEqual(renamed);
  });
});
