// @vitest-environment node
import { describe, expect, it } from "vitest";
import { type AudioStem, type Clip, createProjectFromClip, type EditorProject } from "../../edl";
import {
  availableCaptionSpeakers,
  diarizeWordsToCaptions,
  hasSeparateSpeechStems,
  type SpeakerSegment,
  wordsToCaptions,
  type WordStamp,
} from "../client";

function project(stems: AudioStem[] = [], video?: Array<[number, number]>): EditorProject {
  const p = createProjectFromClip({ id: "c1", duration: "00:20", resolution: "1280x720", localPath: "/c1.mp4" });
  const clips: Clip[] = (video ?? [[0, 20]]).map(([sourceIn, sourceOut], i) => ({
    ...p.video[0]!,
    id: `v${i}`,
    sourceIn,
    sourceOut,
  }));
  return { ...p, stems, video: clips };
}

const word = (text: string, startMs: number, endMs: number): WordStamp => ({ text, startMs, endMs });
const run = (n: number, stepMs = 300): WordStamp[] =>
  Array.from({ length: n }, (_, i) => word(`w${i}`, i * stepMs, i * stepMs + 200));

describe("speech stems", () => {
  const cases: { name: string; stems: AudioStem[]; speakers: unknown[]; separate: boolean }[] = [
    {
      name: "game and desktop only",
      stems: [
        { label: "Game", trackIndex: 1 },
        { label: "Desktop", trackIndex: 2 },
      ],
      speakers: [],
      separate: false,
    },
    { name: "one Clip stem", stems: [{ label: "Clip", trackIndex: 0 }], speakers: [["mic", 0, "Audio"]], separate: false },
    { name: "no stems", stems: [], speakers: [["mic", 0, "Audio"]], separate: false },
    {
      name: "Mic and Discord",
      stems: [
        { label: "Game", trackIndex: 1 },
        { label: "Mic", trackIndex: 2 },
        { label: "Discord", trackIndex: 3 },
      ],
      speakers: [
        ["mic", 2, "Mic"],
        ["voice", 3, "Discord"],
      ],
      separate: true,
    },
    {
      name: "Microphone is no mic stem",
      stems: [
        { label: "Microphone", trackIndex: 1 },
        { label: "Game", trackIndex: 2 },
      ],
      speakers: [],
      separate: false,
    },
    {
      name: "voice chat found by its words",
      stems: [{ label: "Team comms", trackIndex: 4 }],
      speakers: [["voice", 4, "Team comms"]],
      separate: true,
    },
  ];
  it.each(cases)("$name", ({ stems, speakers, separate }) => {
    const p = project(stems);
    expect(availableCaptionSpeakers(p).map((s) => [s.speaker, s.trackIndex, s.label])).toEqual(speakers);
    expect(hasSeparateSpeechStems(p)).toBe(separate);
  });
});

describe("words to captions", () => {
  const captions = (words: WordStamp[], video?: Array<[number, number]>) =>
    wordsToCaptions(words, project([], video), { speaker: "mic", groupId: "g" });

  it.each([
    { name: "six words in a row", words: run(6), sizes: [5, 1] },
    { name: "900 ms apart", words: [word("a", 0, 100), word("b", 1000, 1100)], sizes: [1, 1] },
    { name: "800 ms apart stay together", words: [word("a", 0, 100), word("b", 900, 1000)], sizes: [2] },
  ])("$name → $sizes", ({ words, sizes }) => {
    expect(captions(words).map((c) => c.words!.length)).toEqual(sizes);
  });

  it("times, text and anchor of one caption", () => {
    const [c] = captions([word("Hello", 1200, 1500), word("world", 1600, 1950.4)], [[1, 20]]);
    expect(c).toMatchObject({
      timelineStart: expect.closeTo(0.2, 9),
      text: "Hello world",
      words: [
        { text: "Hello", startMs: 0, endMs: 300 },
        { text: "world", startMs: 400, endMs: 750 },
      ],
      x: 0.5,
      y: 0.62,
      groupId: "g",
      sourceAnchor: { clipId: "v0", sourceId: "src", sourceIn: 1.2, sourceOut: expect.closeTo(1.9504, 9), text: "Hello world" },
    });
    expect(c!.durationSec).toBeCloseTo(0.7504, 9);
    expect(c!.style).toMatchObject({ background: "box", highlightColor: "#ff6a5b", sizeScale: 0.06 });
  });

  it("a word across a cut becomes two words in two captions, each clamped", () => {
    // Output: [0,2) from source 0–2, then [2,4) from source 5–7; the word 1.5–5.5 s spans the cut.
    const cs = captions([word("across", 1500, 5500)], [
      [0, 2],
      [5, 7],
    ]);
    expect(cs.map((c) => [c.timelineStart, c.durationSec, c.sourceAnchor!.clipId, c.sourceAnchor!.sourceIn])).toEqual([
      [1.5, 0.5, "v0", 1.5],
      [2, 0.5, "v1", 5],
    ]);
  });

  it("footage used twice yields two caption sets; trimmed-away words vanish", () => {
    const cs = captions([word("a", 1000, 1200), word("gone", 9000, 9200)], [
      [0, 3],
      [0, 3],
    ]);
    expect(cs.map((c) => [c.text, c.timelineStart])).toEqual([
      ["a", 1],
      ["a", 4],
    ]);
  });
});

describe("diarized captions", () => {
  const seg = (startMs: number, endMs: number, speaker: number): SpeakerSegment => ({ startMs, endMs, speaker });
  let n = 0;
  const ids = () => `g${++n}`;
  const diarize = (words: WordStamp[], segments: SpeakerSegment[]) => {
    n = 0;
    return diarizeWordsToCaptions(words, segments, project(), ids);
  };
  const named = (r: ReturnType<typeof diarize>) =>
    r && r.captions.map((c) => [c.text, r.groups[c.groupId!]!.name, c.style.highlightColor]);

  it.each([
    { name: "no segments", words: run(2), segments: [], result: null },
    { name: "one speaker, all sure", words: run(2), segments: [seg(0, 1000, 0)], result: null },
    {
      name: "one speaker plus uncertain words",
      words: [word("a", 0, 200), word("b", 3000, 3200)],
      segments: [seg(0, 1000, 0)],
      result: [
        ["a", "Friend 1", "#22d3ee"],
        ["b", "Unknown speaker", "#94a3b8"],
      ],
    },
    {
      name: "under speakers 0 and 1, or under a -1 segment, is uncertain",
      words: [word("both", 900, 1100), word("sure", 300, 400), word("unsure", 5000, 5100)],
      segments: [seg(0, 1000, 0), seg(1000, 2000, 1), seg(4900, 5200, -1)],
      result: [
        ["sure", "Friend 1", "#22d3ee"],
        ["both", "Unknown speaker", "#94a3b8"],
        ["unsure", "Unknown speaker", "#94a3b8"],
      ],
    },
    {
      name: "ranked by talk time; a speaker change starts a caption",
      words: [word("hi", 0, 100), word("long", 200, 1000), word("talk", 1000, 1700)],
      segments: [seg(0, 150, 3), seg(150, 2000, 1)],
      result: [
        ["hi", "Friend 2", "#a3e635"],
        ["long talk", "Friend 1", "#22d3ee"],
      ],
    },
  ])("$name", ({ words, segments, result }) => {
    expect(named(diarize(words, segments))).toEqual(result);
  });

  it("groups come in rank order, the unknown one last", () => {
    const r = diarize([word("a", 0, 100), word("b", 200, 900), word("c", 3000, 3100)], [seg(0, 150, 0), seg(150, 1000, 1)]);
    expect(Object.entries(r!.groups)).toEqual([
      ["g1", { name: "Friend 1" }],
      ["g2", { name: "Friend 2" }],
      ["g3", { name: "Unknown speaker" }],
    ]);
    expect(r!.captions.every((c) => c.y === 0.3 && c.style.sizeScale === 0.052)).toBe(true);
  });
});
