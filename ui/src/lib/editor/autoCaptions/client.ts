// Captions from a clip's speech stems: which stems to transcribe, their
// samples as the recogniser wants them, the native caption commands, and the
// folding of words (and voice-chat speakers) into caption items on the
// output timeline.

import { getRecordingBackend } from "../../backend";
import type { ModelProgressHandler, SpeakerSegment, WordStamp } from "../../backend/types";
import { decodeAudioTracksToBuffers } from "../audioDecode";
import { type CaptionItem, type EditorProject, SOURCE_ID, videoTimeline } from "../edl";
import { type CaptionStyle, type CaptionWord, DEFAULT_CAPTION_STYLE } from "../../export/renderSpec";

export type { SpeakerSegment, WordStamp };

export const TARGET_SAMPLE_RATE = 16_000;
export const CHUNK_MAX_WORDS = 5;
export const CHUNK_GAP_MS = 800;
export const FRIEND_HIGHLIGHT_COLORS = ["#22d3ee", "#a3e635", "#c084fc", "#fbbf24"] as const;
export const UNKNOWN_SPEAKER_HIGHLIGHT = "#94a3b8";

export type CaptionSpeaker = "mic" | "voice";

export interface SpeakerTrack {
  speaker: CaptionSpeaker;
  /** MP4 audio-track index: 0 is the mix, 1..N the stems. */
  trackIndex: number;
  label: string;
}

export interface MappedWord {
  wordIndex: number;
  text: string;
  outStartMs: number;
  outEndMs: number;
  sourceIn: number;
  sourceOut: number;
  clipId: string;
  sourceId: string;
}

export interface DiarizedCaptions {
  captions: CaptionItem[];
  groups: Record<string, { name: string }>;
}

interface SpeakerPreset {
  style: CaptionStyle;
  y: number;
}

function preset(sizeScale: number, highlightColor: string, y: number): SpeakerPreset {
  return {
    style: {
      ...DEFAULT_CAPTION_STYLE,
      sizeScale,
      uppercase: true,
      background: "box",
      color: "#ffffff",
      fontFamily: "bricolage",
      karaoke: true,
      highlightColor,
    },
    y,
  };
}

export const SPEAKER_PRESETS: Readonly<Record<CaptionSpeaker, Readonly<SpeakerPreset>>> = {
  mic: preset(0.06, "#ff6a5b", 0.62),
  voice: preset(0.052, "#22d3ee", 0.3),
};

// Stems.

const MIC_LABEL = /\bmic\b/i;
const VOICE_LABEL = /voice|discord|teamspeak|chat|comm/i;

function namedSpeechStems(project: EditorProject): SpeakerTrack[] {
  const stems = project.stems ?? [];
  const mic = stems.find((s) => MIC_LABEL.test(s.label));
  const voice = stems.find((s) => VOICE_LABEL.test(s.label));
  const named: SpeakerTrack[] = [];
  if (mic) named.push({ speaker: "mic", trackIndex: mic.trackIndex, label: mic.label });
  if (voice) named.push({ speaker: "voice", trackIndex: voice.trackIndex, label: voice.label });
  return named;
}

/** The speech stems worth captioning, mic first. */
export function availableCaptionSpeakers(project: EditorProject): SpeakerTrack[] {
  const named = namedSpeechStems(project);
  if (named.length > 0) return named;
  const stems = project.stems ?? [];
  // A clip without separate tracks: its one mix is most likely the player.
  if (stems.every((s) => s.label === "Clip")) return [{ speaker: "mic", trackIndex: 0, label: "Audio" }];
  return [];
}

export function hasSeparateSpeechStems(project: EditorProject): boolean {
  return namedSpeechStems(project).some((s) => s.trackIndex > 0);
}

export function speakerGroupName(speaker: CaptionSpeaker): string {
  return speaker === "voice" ? "Voice chat" : "You";
}

// Samples.

/** One track of the source as 16 kHz mono samples. */
export async function extractMonoPcm16k(url: string, trackIndex: number): Promise<Float32Array> {
  const ctx = new AudioContext();
  let buffer: AudioBuffer | undefined;
  try {
    buffer = (await decodeAudioTracksToBuffers(url, [trackIndex], ctx)).get(trackIndex);
  } finally {
    try {
      await ctx.close();
    } catch {
      // A context that will not close holds nothing we still need.
    }
  }
  // No fallback to the mix: it would put other voices on this lane.
  if (!buffer) throw new Error(`Couldn't read selected audio track ${trackIndex} to transcribe.`);
  const frames = Math.max(1, Math.ceil(buffer.duration * TARGET_SAMPLE_RATE));
  const offline = new OfflineAudioContext(1, frames, TARGET_SAMPLE_RATE);
  const node = offline.createBufferSource();
  node.buffer = buffer;
  node.connect(offline.destination);
  node.start(0);
  const rendered = await offline.startRendering();
  return rendered.getChannelData(0).slice(0, frames);
}

// Native commands.

export async function beginCaptionJob(): Promise<string> {
  return (await getRecordingBackend()).beginCaptionJob();
}

export async function cancelCaptionJob(jobId: string): Promise<void> {
  return (await getRecordingBackend()).cancelCaptionJob(jobId);
}

export async function ensureWhisperModel(jobId: string, onProgress: ModelProgressHandler): Promise<void> {
  return (await getRecordingBackend()).ensureWhisperModel(jobId, onProgress);
}

export async function ensureDiarizeModels(jobId: string, onProgress: ModelProgressHandler): Promise<void> {
  return (await getRecordingBackend()).ensureDiarizeModels(jobId, onProgress);
}

export async function transcribePcm(samples: Float32Array, jobId: string): Promise<WordStamp[]> {
  return (await getRecordingBackend()).transcribePcm(samples, jobId);
}

export async function diarizePcm(
  samples: Float32Array,
  jobId: string,
  numSpeakers?: number,
): Promise<SpeakerSegment[]> {
  return (await getRecordingBackend()).diarizePcm(samples, jobId, numSpeakers);
}

// Words onto the output timeline.

/** Each word once per visible occurrence of its footage, in output order. */
export function mapWordsToTimeline(words: readonly WordStamp[], project: EditorProject): MappedWord[] {
  const clips = videoTimeline(project).filter((c) => c.sourceId === SOURCE_ID);
  const mapped: MappedWord[] = [];
  words.forEach((word, wordIndex) => {
    const inS = word.startMs / 1000;
    const outS = Math.max(inS, word.endMs / 1000);
    for (const clip of clips) {
      const sourceIn = Math.max(inS, clip.sourceIn);
      const sourceOut = Math.min(outS, clip.sourceOut);
      if (sourceOut <= sourceIn) continue;
      mapped.push({
        wordIndex,
        text: word.text,
        outStartMs: (clip.outputStart + sourceIn - clip.sourceIn) * 1000,
        outEndMs: (clip.outputStart + sourceOut - clip.sourceIn) * 1000,
        sourceIn,
        sourceOut,
        clipId: clip.id,
        sourceId: clip.sourceId,
      });
    }
  });
  // Array sort is stable: ties keep the earlier-made word first.
  return mapped.sort((a, b) => a.outStartMs - b.outStartMs);
}

function chunkWords<W extends MappedWord>(words: readonly W[], breaks?: (prev: W, next: W) => boolean): W[][] {
  const chunks: W[][] = [];
  let current: W[] | null = null;
  let prev: W | null = null;
  for (const word of words) {
    const fresh =
      current === null ||
      prev === null ||
      word.clipId !== prev.clipId ||
      (breaks?.(prev, word) ?? false) ||
      word.outStartMs - prev.outEndMs > CHUNK_GAP_MS ||
      current.length >= CHUNK_MAX_WORDS;
    if (fresh) {
      current = [];
      chunks.push(current);
    }
    current!.push(word);
    prev = word;
  }
  return chunks;
}

function captionId(): string {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `cap-${Math.round(performance.now())}-${Math.floor(Math.random() * 1_000_000)}`;
}

function chunkCaption(chunk: readonly MappedWord[], style: CaptionStyle, y: number, groupId: string): CaptionItem {
  const first = chunk[0]!;
  const start = first.outStartMs;
  const end = Math.max(...chunk.map((w) => w.outEndMs));
  const text = chunk.map((w) => w.text).join(" ");
  const words: CaptionWord[] = chunk.map((w) => ({
    text: w.text,
    startMs: Math.round(w.outStartMs - start),
    endMs: Math.round(w.outEndMs - start),
  }));
  return {
    id: captionId(),
    timelineStart: start / 1000,
    durationSec: (end - start) / 1000,
    text,
    words,
    x: 0.5,
    y,
    style: { ...style },
    groupId,
    sourceAnchor: {
      clipId: first.clipId,
      sourceId: first.sourceId,
      sourceIn: first.sourceIn,
      sourceOut: Math.max(...chunk.map((w) => w.sourceOut)),
      text,
      words: words.map((w) => ({ ...w })),
    },
  };
}

export function wordsToCaptions(
  words: readonly WordStamp[],
  project: EditorProject,
  options: { speaker: CaptionSpeaker; groupId: string },
): CaptionItem[] {
  const look = SPEAKER_PRESETS[options.speaker];
  return chunkWords(mapWordsToTimeline(words, project)).map((chunk) =>
    chunkCaption(chunk, look.style, look.y, options.groupId),
  );
}

export function friendGroupStyle(rank: number): { name: string; highlightColor: string } {
  return { name: `Friend ${rank + 1}`, highlightColor: FRIEND_HIGHLIGHT_COLORS[rank % FRIEND_HIGHLIGHT_COLORS.length]! };
}

/** A word's speaker when exactly one sure speaker overlaps it, else -1. */
function speakerOfWord(word: WordStamp, segments: readonly SpeakerSegment[]): number {
  let found: number | null = null;
  for (const s of segments) {
    if (!(s.endMs > word.startMs && s.startMs < word.endMs)) continue;
    if (s.speaker < 0 || (found !== null && found !== s.speaker)) return -1;
    found = s.speaker;
  }
  return found ?? -1;
}

/** One group per voice by talk time; nothing when one group would do. */
export function diarizeWordsToCaptions(
  words: readonly WordStamp[],
  segments: readonly SpeakerSegment[],
  project: EditorProject,
  makeGroupId: () => string,
): DiarizedCaptions | null {
  if (segments.length === 0) return null;
  const speakers = words.map((w) => speakerOfWord(w, segments));
  const mapped = mapWordsToTimeline(words, project).map((w) => ({ ...w, speaker: speakers[w.wordIndex]! }));
  const talk = new Map<number, number>();
  let uncertain = false;
  for (const w of mapped) {
    if (w.speaker < 0) uncertain = true;
    else talk.set(w.speaker, (talk.get(w.speaker) ?? 0) + (w.outEndMs - w.outStartMs));
  }
  if (talk.size < 2 && !uncertain) return null;
  const ranked = [...talk.entries()].sort((a, b) => b[1] - a[1] || a[0] - b[0]).map(([speaker]) => speaker);
  const groups: Record<string, { name: string }> = {};
  const groupOf = new Map<number, { id: string; highlightColor: string }>();
  ranked.forEach((speaker, rank) => {
    const id = makeGroupId();
    const look = friendGroupStyle(rank);
    groups[id] = { name: look.name };
    groupOf.set(speaker, { id, highlightColor: look.highlightColor });
  });
  if (uncertain) {
    const id = makeGroupId();
    groups[id] = { name: "Unknown speaker" };
    groupOf.set(-1, { id, highlightColor: UNKNOWN_SPEAKER_HIGHLIGHT });
  }
  const voice = SPEAKER_PRESETS.voice;
  const captions = chunkWords(mapped, (prev, next) => prev.speaker !== next.speaker).map((chunk) => {
    const group = groupOf.get(chunk[0]!.speaker)!;
    return chunkCaption(chunk, { ...voice.style, highlightColor: group.highlightColor }, voice.y, group.id);
  });
  return { captions, groups };
}
