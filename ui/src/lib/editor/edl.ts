// The edit decision list: one magnetic main track of video clips (no gaps,
// each with its own audio), free overlays, audio clips and captions over it,
// and the project-wide output settings. Every operation is pure: it returns a
// new project and never changes the one it was given, so undo and autosave
// can compare projects by identity. Impossible edits return the project as
// it was.

import {
  DEFAULT_CAPTION_STYLE,
  cornerToXY,
  landscapeSpec,
  targetBitrateBps,
  verticalSpec,
  type CaptionStyle,
  type CaptionWord,
  type ExportIntent,
  type MobileAspectRatio,
  type OverlayLayer,
  type RenderSpec,
  type TextOverlaySpec,
  type VerticalFit,
} from "../export/renderSpec";
import { prettyStemLabel } from "./stems";

export { prettyStemLabel };

export const PROJECT_SCHEMA_VERSION = 3;
export const SOURCE_ID = "src";

export type EditorFormat = "landscape" | "vertical";

export interface SourceRef {
  id: string;
  localPath: string;
  durationSeconds: number;
  width: number;
  height: number;
  fps: number;
  hasAudio: boolean;
  label: string;
}

export interface Clip {
  id: string;
  sourceId: string;
  sourceIn: number;
  sourceOut: number;
  audioGainDb: number;
  audioFadeInSec: number;
  audioFadeOutSec: number;
  audioDetached?: boolean;
}

export interface OverlayClip {
  id: string;
  sourceId: string;
  sourceIn: number;
  sourceOut: number;
  timelineStart: number;
  x: number;
  y: number;
  scale: number;
  cornerRadius: number;
  opacity: number;
  audioGainDb: number;
  audioFadeInSec: number;
  audioFadeOutSec: number;
  muted: boolean;
}

export interface AudioClip {
  id: string;
  sourceId: string;
  sourceIn: number;
  sourceOut: number;
  timelineStart: number;
  gainDb: number;
  fadeInSec: number;
  fadeOutSec: number;
  label: string;
  trackIndex?: number;
}

export interface SourceAnchor {
  clipId: string;
  sourceId: string;
  sourceIn: number;
  sourceOut: number;
  text: string;
  words?: CaptionWord[];
}

export interface CaptionItem {
  id: string;
  timelineStart: number;
  durationSec: number;
  text: string;
  x: number;
  y: number;
  style: CaptionStyle;
  fadeInSec?: number;
  fadeOutSec?: number;
  words?: CaptionWord[];
  sourceAnchor?: SourceAnchor;
  groupId?: string;
}

export interface AudioStem {
  label: string;
  trackIndex: number;
}

export interface EditorProject {
  schemaVersion: 3;
  sources: Record<string, SourceRef>;
  primaryClipId: string;
  video: Clip[];
  overlays: OverlayClip[];
  audio: AudioClip[];
  captions: CaptionItem[];
  audioMuted: boolean;
  stems: AudioStem[];
  captionGroups?: Record<string, { name: string }>;
  format: EditorFormat;
  verticalFit: VerticalFit;
  mobileAspectRatio?: MobileAspectRatio;
  watermark: boolean;
  watermarkX: number;
  watermarkY: number;
  fadeInSec: number;
  fadeOutSec: number;
}

export interface TimelineClip extends Clip {
  index: number;
  outputStart: number;
  outputEnd: number;
}

/** The library clip an editor project starts from. */
export interface LibraryClipInput {
  id: string;
  /** "mm:ss" */
  duration: string;
  /** "WxH" */
  resolution: string;
  fps?: number | null;
  localPath?: string | null;
  audioTrackLabels?: string[] | null;
}

const MIN_CLIP = 0.1;
const EDGE = 0.05;
const SILENT_DB = -60;

// Ids and small helpers.

export function newId(): string {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `id-${Math.round(performance.now())}-${Math.floor(Math.random() * 1_000_000)}`;
}

export function dbToGain(db: number): number {
  return db <= SILENT_DB ? 0 : Math.pow(10, db / 20);
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const allFinite = (...values: number[]) => values.every((v) => Number.isFinite(v));

// Creation.

function parseDurationLabel(label: string): number {
  let value = 0;
  for (const part of label.split(":")) {
    if (!/^\s*[+-]?\d+\s*$/.test(part)) return 0;
    value = value * 60 + Number.parseInt(part, 10);
  }
  return value;
}

function parseResolutionLabel(label: string): { width: number; height: number } {
  const m = /(\d+)\s*[x×]\s*(\d+)/i.exec(label);
  const width = m ? Number(m[1]) : 0;
  const height = m ? Number(m[2]) : 0;
  return width > 0 && height > 0 ? { width, height } : { width: 1920, height: 1080 };
}

function stemsFrom(labels: readonly string[]): AudioStem[] {
  if (labels.length === 1) return [{ label: prettyStemLabel(labels[0]!), trackIndex: 0 }];
  if (labels.length < 2) return [];
  return labels.map((label, i) => ({ label: prettyStemLabel(label), trackIndex: i + 1 }));
}

export function createProjectFromClip(clip: LibraryClipInput, watermarkCorner: string = "tr"): EditorProject {
  const duration = Math.max(MIN_CLIP, parseDurationLabel(String(clip.duration ?? "")));
  const { width, height } = parseResolutionLabel(String(clip.resolution ?? ""));
  const fps = clip.fps && Number.isFinite(clip.fps) && clip.fps > 0 ? clip.fps : 60;
  const corner = cornerToXY(watermarkCorner);
  return {
    schemaVersion: 3,
    sources: {
      [SOURCE_ID]: {
        id: SOURCE_ID,
        localPath: clip.localPath ?? "",
        durationSeconds: duration,
        width,
        height,
        fps,
        hasAudio: true,
        label: "Recording",
      },
    },
    primaryClipId: clip.id,
    video: [wholeSourceClip(duration)],
    overlays: [],
    audio: [],
    captions: [],
    audioMuted: false,
    stems: stemsFrom(clip.audioTrackLabels ?? []),
    captionGroups: {},
    format: "landscape",
    verticalFit: "fill",
    mobileAspectRatio: "9:16",
    watermark: true,
    watermarkX: corner.x,
    watermarkY: corner.y,
    fadeInSec: 0,
    fadeOutSec: 0,
  };
}

function wholeSourceClip(duration: number): Clip {
  return {
    id: newId(),
    sourceId: SOURCE_ID,
    sourceIn: 0,
    sourceOut: duration,
    audioGainDb: 0,
    audioFadeInSec: 0,
    audioFadeOutSec: 0,
  };
}

/** One clip over the whole primary source, for a track that would be empty. */
export function magneticFallback(p: EditorProject): Clip {
  const d = p.sources[SOURCE_ID]?.durationSeconds;
  return wholeSourceClip(Number.isFinite(d) && d! > 0 ? d! : MIN_CLIP);
}

export function addSource(p: EditorProject, source: SourceRef): EditorProject {
  return { ...p, sources: { ...p.sources, [source.id]: source } };
}

// Geometry.

type Span = { sourceIn: number; sourceOut: number };
export const clipLen = (c: Span) => Math.max(0, c.sourceOut - c.sourceIn);
export const overlayLen = clipLen;
export const audioLen = clipLen;
export const capEnd = (c: CaptionItem) => c.timelineStart + c.durationSec;
export const overlayEnd = (o: OverlayClip) => o.timelineStart + overlayLen(o);
export const audioEnd = (a: AudioClip) => a.timelineStart + audioLen(a);

export function videoTimeline(p: EditorProject): TimelineClip[] {
  let at = 0;
  return p.video.map((clip, index) => {
    const outputStart = at;
    at += clipLen(clip);
    return { ...clip, index, outputStart, outputEnd: at };
  });
}

export function videoTotal(p: EditorProject): number {
  return p.video.reduce((sum, c) => sum + clipLen(c), 0);
}

export function totalDuration(p: EditorProject): number {
  return Math.max(
    MIN_CLIP,
    videoTotal(p),
    ...p.captions.map(capEnd),
    ...p.overlays.map(overlayEnd),
    ...p.audio.map(audioEnd),
  );
}

// Shared rules.

/** Keeps at least 0.1 s whenever the source allows it. */
function rangeRule(p: EditorProject, sourceId: string, inS: number, outS: number): Span {
  const known = p.sources[sourceId]?.durationSeconds;
  const dur = known && known > 0 ? known : outS;
  const sourceIn = Math.max(0, Math.min(inS, outS - MIN_CLIP));
  const sourceOut = Math.min(dur, Math.max(outS, sourceIn + MIN_CLIP));
  return { sourceIn, sourceOut };
}

/** Replaces the item with that id; the project itself when there is none. */
function patchItem<K extends "video" | "overlays" | "audio" | "captions">(
  p: EditorProject,
  key: K,
  id: string,
  change: (item: EditorProject[K][number]) => EditorProject[K][number],
): EditorProject {
  const list = p[key] as EditorProject[K][number][];
  const i = list.findIndex((item) => item.id === id);
  if (i < 0) return p;
  const next = list.slice();
  next[i] = change(list[i]!);
  return { ...p, [key]: next };
}

function removeItem(p: EditorProject, key: "overlays" | "audio", id: string): EditorProject {
  const list = p[key] as { id: string }[];
  if (!list.some((item) => item.id === id)) return p;
  return { ...p, [key]: list.filter((item) => item.id !== id) };
}

// Caption reflow.

function reflowOne(c: CaptionItem, timeline: TimelineClip[]): CaptionItem | null {
  const anchor = c.sourceAnchor;
  if (!anchor) return c;
  const clip = timeline.find((t) => t.id === anchor.clipId && t.sourceId === anchor.sourceId);
  if (!clip) return null;
  const inS = Math.max(anchor.sourceIn, clip.sourceIn);
  const outS = Math.min(anchor.sourceOut, clip.sourceOut);
  if (outS <= inS) return null;
  const start = clip.outputStart + inS - clip.sourceIn;
  const duration = outS - inS;
  const offset = Math.round((inS - anchor.sourceIn) * 1000);
  const durationMs = Math.round(duration * 1000);
  const hadWords = (anchor.words?.length ?? 0) > 0;
  const words = (anchor.words ?? [])
    .map((w) => ({
      text: w.text,
      startMs: clamp(w.startMs - offset, 0, durationMs),
      endMs: clamp(w.endMs - offset, 0, durationMs),
    }))
    .filter((w) => w.endMs > w.startMs);
  if (hadWords && words.length === 0) return null;
  const clipped = inS !== anchor.sourceIn || outS !== anchor.sourceOut;
  const text = clipped && words.length > 0 ? words.map((w) => w.text).join(" ") : anchor.text;
  const leading = words.length > 0 ? words[0]!.startMs : 0;
  const trailing = words.length > 0 ? Math.max(...words.map((w) => w.endMs)) : durationMs;
  const next: CaptionItem = {
    ...c,
    timelineStart: start + leading / 1000,
    durationSec: Math.min(duration, trailing / 1000) - leading / 1000,
    text,
  };
  if (hadWords) {
    next.words = leading === 0 ? words : words.map((w) => ({ ...w, startMs: w.startMs - leading, endMs: w.endMs - leading }));
  }
  return next;
}

function reflow(p: EditorProject): EditorProject {
  const timeline = videoTimeline(p);
  const captions: CaptionItem[] = [];
  for (const c of p.captions) {
    const next = reflowOne(c, timeline);
    if (next) captions.push(next);
  }
  return { ...p, captions };
}

// Magnetic track.

export function splitVideoAt(p: EditorProject, tOut: number): EditorProject {
  if (!allFinite(tOut)) return p;
  const target = videoTimeline(p).find((t) => t.outputStart + EDGE < tOut && tOut < t.outputEnd - EDGE);
  if (!target) return p;
  const at = target.sourceIn + (tOut - target.outputStart);
  const { index, outputStart: _s, outputEnd: _e, ...clip } = target;
  const left: Clip = { ...clip, sourceOut: at, audioFadeOutSec: 0 };
  const right: Clip = { ...clip, id: newId(), sourceIn: at, audioFadeInSec: 0 };
  const video = p.video.slice();
  video.splice(index, 1, left, right);
  const captions: CaptionItem[] = [];
  for (const c of p.captions) {
    const a = c.sourceAnchor;
    if (!a || a.clipId !== clip.id || a.sourceId !== clip.sourceId || a.sourceOut <= at) {
      captions.push(c);
    } else if (a.sourceIn >= at) {
      captions.push({ ...c, sourceAnchor: { ...a, clipId: right.id } });
    } else {
      captions.push(c, { ...c, id: newId(), sourceAnchor: { ...a, clipId: right.id } });
    }
  }
  return reflow({ ...p, video, captions });
}

export function deleteVideoClip(p: EditorProject, id: string): EditorProject {
  if (p.video.length <= 1 || !p.video.some((c) => c.id === id)) return p;
  return reflow({ ...p, video: p.video.filter((c) => c.id !== id) });
}

export function appendVideoClip(
  p: EditorProject,
  add: { sourceId: string; sourceIn?: number; sourceOut: number },
): { project: EditorProject; id: string } {
  if (!allFinite(add.sourceIn ?? 0, add.sourceOut)) return { project: p, id: "" };
  const sourceIn = Math.max(0, add.sourceIn ?? 0);
  const id = newId();
  const clip: Clip = {
    id,
    sourceId: add.sourceId,
    sourceIn,
    sourceOut: add.sourceOut,
    audioGainDb: 0,
    audioFadeInSec: 0,
    audioFadeOutSec: 0,
  };
  return { project: { ...p, video: [...p.video, clip] }, id };
}

export function setVideoClipRange(p: EditorProject, id: string, inS: number, outS: number): EditorProject {
  if (!allFinite(inS, outS)) return p;
  const next = patchItem(p, "video", id, (c) => ({ ...c, ...rangeRule(p, c.sourceId, inS, outS) }));
  return next === p ? p : reflow(next);
}

export function setClipGainDb(p: EditorProject, id: string, db: number): EditorProject {
  if (!allFinite(db)) return p;
  return patchItem(p, "video", id, (c) => ({ ...c, audioGainDb: db }));
}

export function setClipFadeIn(p: EditorProject, id: string, s: number): EditorProject {
  if (!allFinite(s)) return p;
  return patchItem(p, "video", id, (c) => ({ ...c, audioFadeInSec: clamp(s, 0, clipLen(c)) }));
}

export function setClipFadeOut(p: EditorProject, id: string, s: number): EditorProject {
  if (!allFinite(s)) return p;
  return patchItem(p, "video", id, (c) => ({ ...c, audioFadeOutSec: clamp(s, 0, clipLen(c)) }));
}

export function setAudioMuted(p: EditorProject, muted: boolean): EditorProject {
  return { ...p, audioMuted: muted };
}

export function detachAudio(p: EditorProject, clipId: string): EditorProject {
  const clip = videoTimeline(p).find((c) => c.id === clipId);
  if (!clip || clip.audioDetached) return p;
  const targets = p.stems.length > 0 ? p.stems : [{ label: "Clip", trackIndex: 0 }];
  const added: AudioClip[] = targets.map((t) => ({
    id: newId(),
    sourceId: clip.sourceId,
    sourceIn: clip.sourceIn,
    sourceOut: clip.sourceOut,
    timelineStart: clip.outputStart,
    gainDb: 0,
    fadeInSec: 0,
    fadeOutSec: 0,
    label: t.label,
    trackIndex: t.trackIndex,
  }));
  const detached = patchItem(p, "video", clipId, (c) => ({ ...c, audioDetached: true }));
  return { ...detached, audio: [...p.audio, ...added] };
}

// Captions.

export function addCaption(
  p: EditorProject,
  add: { text?: string; timelineStart?: number } = {},
): { project: EditorProject; id: string } {
  if (!allFinite(add.timelineStart ?? 0)) return { project: p, id: "" };
  const timelineStart = Math.max(0, add.timelineStart ?? 0);
  const id = newId();
  const caption: CaptionItem = {
    id,
    timelineStart,
    durationSec: 3,
    text: add.text ?? "",
    x: 0.5,
    y: 0.14,
    style: { ...DEFAULT_CAPTION_STYLE },
  };
  return { project: { ...p, captions: [...p.captions, caption] }, id };
}

function withoutAnchor(c: CaptionItem): CaptionItem {
  const { sourceAnchor: _a, ...rest } = c;
  return rest;
}

export function moveCaption(p: EditorProject, id: string, start: number): EditorProject {
  if (!allFinite(start)) return p;
  return patchItem(p, "captions", id, (c) => ({ ...withoutAnchor(c), timelineStart: Math.max(0, start) }));
}

export function setCaptionDuration(p: EditorProject, id: string, d: number): EditorProject {
  if (!allFinite(d)) return p;
  return patchItem(p, "captions", id, (c) => ({ ...withoutAnchor(c), durationSec: Math.max(0.3, d) }));
}

export function setCaptionPos(p: EditorProject, id: string, x: number, y: number): EditorProject {
  if (!allFinite(x, y)) return p;
  return patchItem(p, "captions", id, (c) => ({ ...c, x: clamp(x, 0, 1), y: clamp(y, 0, 1) }));
}

export interface CaptionLookPatch {
  style?: Partial<CaptionStyle>;
  fadeInSec?: number;
  fadeOutSec?: number;
}

export interface CaptionPatch extends CaptionLookPatch {
  text?: string;
}

const lookFinite = (patch: CaptionLookPatch) =>
  allFinite(patch.fadeInSec ?? 0, patch.fadeOutSec ?? 0, patch.style?.sizeScale ?? 0, patch.style?.stroke ?? 0);

function applyLook(c: CaptionItem, patch: CaptionLookPatch): CaptionItem {
  const next: CaptionItem = { ...c };
  if (patch.style) next.style = { ...c.style, ...patch.style };
  if (patch.fadeInSec !== undefined) next.fadeInSec = Math.max(0, patch.fadeInSec);
  if (patch.fadeOutSec !== undefined) next.fadeOutSec = Math.max(0, patch.fadeOutSec);
  return next;
}

/** Spreads a new text's tokens over the old word timings (lengths in UTF-16 units). */
export function remapWords(text: string, previous: readonly CaptionWord[] | undefined): CaptionWord[] | undefined {
  const tokens = text.split(/\s+/).filter((t) => t.length > 0);
  if (tokens.length === 0 || !previous || previous.length === 0) return undefined;
  if (tokens.length === previous.length) {
    return tokens.map((token, i) => {
      const startMs = Math.max(0, previous[i]!.startMs);
      return { text: token, startMs, endMs: Math.max(startMs, previous[i]!.endMs) };
    });
  }
  const spanStart = Math.max(0, previous[0]!.startMs);
  const spanEnd = Math.max(spanStart, previous[previous.length - 1]!.endMs);
  const span = Math.max(1, spanEnd - spanStart);
  const chars = tokens.reduce((sum, t) => sum + t.length, 0);
  const total = chars > 0 ? chars : tokens.length;
  const words: CaptionWord[] = [];
  let seen = 0;
  let at = spanStart;
  tokens.forEach((token, k) => {
    seen += chars > 0 ? token.length : 1;
    const last = k === tokens.length - 1;
    const end = last ? spanEnd : Math.max(at, Math.min(spanEnd, Math.round(spanStart + (span * seen) / total)));
    words.push({ text: token, startMs: at, endMs: end });
    at = end;
  });
  return words;
}

export function updateCaption(p: EditorProject, id: string, patch: CaptionPatch): EditorProject {
  if (!lookFinite(patch)) return p;
  const timeline = videoTimeline(p);
  return patchItem(p, "captions", id, (c) => {
    const next = applyLook(c, patch);
    if (patch.text === undefined || patch.text === c.text) return next;
    next.text = patch.text;
    const words = remapWords(patch.text, c.words);
    if (words) next.words = words;
    else delete next.words;
    const anchor = c.sourceAnchor;
    const clip = anchor && timeline.find((t) => t.id === anchor.clipId);
    if (anchor && clip) {
      const sourceIn = clip.sourceIn + c.timelineStart - clip.outputStart;
      const rebased: SourceAnchor = { ...anchor, sourceIn, sourceOut: sourceIn + c.durationSec, text: patch.text };
      if (words) rebased.words = words;
      else delete rebased.words;
      next.sourceAnchor = rebased;
    }
    return next;
  });
}

function updateWhere(p: EditorProject, match: (c: CaptionItem) => boolean, change: (c: CaptionItem) => CaptionItem) {
  if (!p.captions.some(match)) return p;
  return { ...p, captions: p.captions.map((c) => (match(c) ? change(c) : c)) };
}

export function updateCaptionGroup(p: EditorProject, groupId: string, patch: CaptionLookPatch): EditorProject {
  if (!lookFinite(patch)) return p;
  return updateWhere(p, (c) => c.groupId === groupId, (c) => applyLook(c, patch));
}

export function updateAllCaptions(p: EditorProject, patch: CaptionLookPatch): EditorProject {
  if (!lookFinite(patch)) return p;
  return updateWhere(p, () => true, (c) => applyLook(c, patch));
}

export function setCaptionGroupPos(p: EditorProject, groupId: string, x: number, y: number): EditorProject {
  if (!allFinite(x, y)) return p;
  return updateWhere(p, (c) => c.groupId === groupId, (c) => ({ ...c, x: clamp(x, 0, 1), y: clamp(y, 0, 1) }));
}

export function setAllCaptionsPos(p: EditorProject, x: number, y: number): EditorProject {
  if (!allFinite(x, y)) return p;
  return updateWhere(p, () => true, (c) => ({ ...c, x: clamp(x, 0, 1), y: clamp(y, 0, 1) }));
}

/** Drops the names of groups no caption belongs to any more. */
function pruneGroups(p: EditorProject): EditorProject {
  const used = new Set(p.captions.map((c) => c.groupId).filter((g): g is string => g !== undefined));
  const groups = Object.fromEntries(Object.entries(p.captionGroups ?? {}).filter(([g]) => used.has(g)));
  return { ...p, captionGroups: groups };
}

export function groupCaptions(p: EditorProject, ids: readonly string[], groupId: string, name: string): EditorProject {
  const wanted = new Set(ids);
  const captions = p.captions.map((c) => (wanted.has(c.id) ? { ...c, groupId } : c));
  return pruneGroups({ ...p, captions, captionGroups: { ...p.captionGroups, [groupId]: { name } } });
}

export function ungroupCaption(p: EditorProject, groupId: string): EditorProject {
  const captions = p.captions.map((c) => {
    if (c.groupId !== groupId) return c;
    const { groupId: _g, ...rest } = c;
    return rest;
  });
  const { [groupId]: _name, ...groups } = p.captionGroups ?? {};
  return { ...p, captions, captionGroups: groups };
}

export function renameCaptionGroup(p: EditorProject, groupId: string, name: string): EditorProject {
  if (!p.captions.some((c) => c.groupId === groupId)) return p;
  return { ...p, captionGroups: { ...p.captionGroups, [groupId]: { name } } };
}

export function removeCaption(p: EditorProject, id: string): EditorProject {
  if (!p.captions.some((c) => c.id === id)) return p;
  return pruneGroups({ ...p, captions: p.captions.filter((c) => c.id !== id) });
}

export function removeCaptionGroup(p: EditorProject, groupId: string): EditorProject {
  const { [groupId]: _name, ...groups } = p.captionGroups ?? {};
  return { ...p, captions: p.captions.filter((c) => c.groupId !== groupId), captionGroups: groups };
}

// Overlays.

export function addOverlay(
  p: EditorProject,
  add: { sourceId: string; sourceIn?: number; sourceOut: number; timelineStart?: number; x?: number; y?: number; scale?: number },
): { project: EditorProject; id: string } {
  if (!allFinite(add.sourceIn ?? 0, add.sourceOut, add.timelineStart ?? 0, add.x ?? 0, add.y ?? 0, add.scale ?? 0)) {
    return { project: p, id: "" };
  }
  const o: Omit<OverlayClip, "id"> = {
    sourceId: add.sourceId,
    sourceIn: Math.max(0, add.sourceIn ?? 0),
    sourceOut: add.sourceOut,
    timelineStart: Math.max(0, add.timelineStart ?? 0),
    x: add.x ?? 0.72,
    y: add.y ?? 0.28,
    scale: add.scale ?? 0.32,
    cornerRadius: 0.08,
    opacity: 1,
    audioGainDb: 0,
    audioFadeInSec: 0,
    audioFadeOutSec: 0,
    muted: false,
  };
  const id = newId();
  return { project: { ...p, overlays: [...p.overlays, { id, ...o }] }, id };
}

export function moveOverlay(p: EditorProject, id: string, start: number): EditorProject {
  if (!allFinite(start)) return p;
  return patchItem(p, "overlays", id, (o) => ({ ...o, timelineStart: Math.max(0, start) }));
}

export function setOverlayRange(p: EditorProject, id: string, inS: number, outS: number): EditorProject {
  if (!allFinite(inS, outS)) return p;
  return patchItem(p, "overlays", id, (o) => ({ ...o, ...rangeRule(p, o.sourceId, inS, outS) }));
}

export function setOverlayTransform(
  p: EditorProject,
  id: string,
  t: { x?: number; y?: number; scale?: number },
): EditorProject {
  if (!allFinite(t.x ?? 0, t.y ?? 0, t.scale ?? 1)) return p;
  return patchItem(p, "overlays", id, (o) => ({
    ...o,
    x: t.x === undefined ? o.x : clamp(t.x, 0, 1),
    y: t.y === undefined ? o.y : clamp(t.y, 0, 1),
    scale: t.scale === undefined ? o.scale : clamp(t.scale, 0.05, 1),
  }));
}

export function setOverlayStyle(
  p: EditorProject,
  id: string,
  s: { cornerRadius?: number; opacity?: number },
): EditorProject {
  if (!allFinite(s.cornerRadius ?? 0, s.opacity ?? 0)) return p;
  return patchItem(p, "overlays", id, (o) => ({
    ...o,
    cornerRadius: s.cornerRadius === undefined ? o.cornerRadius : clamp(s.cornerRadius, 0, 0.5),
    opacity: s.opacity === undefined ? o.opacity : clamp(s.opacity, 0, 1),
  }));
}

export function setOverlayGainDb(p: EditorProject, id: string, db: number): EditorProject {
  if (!allFinite(db)) return p;
  return patchItem(p, "overlays", id, (o) => ({ ...o, audioGainDb: db }));
}

export function setOverlayMuted(p: EditorProject, id: string, muted: boolean): EditorProject {
  return patchItem(p, "overlays", id, (o) => ({ ...o, muted }));
}

export const removeOverlay = (p: EditorProject, id: string) => removeItem(p, "overlays", id);

// Audio clips.

export function addAudio(
  p: EditorProject,
  add: { sourceId: string; sourceIn?: number; sourceOut: number; timelineStart?: number; label?: string },
): { project: EditorProject; id: string } {
  if (!allFinite(add.sourceIn ?? 0, add.sourceOut, add.timelineStart ?? 0)) return { project: p, id: "" };
  const sourceIn = Math.max(0, add.sourceIn ?? 0);
  const timelineStart = Math.max(0, add.timelineStart ?? 0);
  const id = newId();
  const clip: AudioClip = {
    id,
    sourceId: add.sourceId,
    sourceIn,
    sourceOut: add.sourceOut,
    timelineStart,
    gainDb: 0,
    fadeInSec: 0,
    fadeOutSec: 0,
    label: add.label || p.sources[add.sourceId]?.label || "Audio",
  };
  return { project: { ...p, audio: [...p.audio, clip] }, id };
}

export function moveAudio(p: EditorProject, id: string, start: number): EditorProject {
  if (!allFinite(start)) return p;
  return patchItem(p, "audio", id, (a) => ({ ...a, timelineStart: Math.max(0, start) }));
}

export function setAudioRange(p: EditorProject, id: string, inS: number, outS: number): EditorProject {
  if (!allFinite(inS, outS)) return p;
  return patchItem(p, "audio", id, (a) => ({ ...a, ...rangeRule(p, a.sourceId, inS, outS) }));
}

export function setAudioGainDb(p: EditorProject, id: string, db: number): EditorProject {
  if (!allFinite(db)) return p;
  return patchItem(p, "audio", id, (a) => ({ ...a, gainDb: db }));
}

export function setAudioFadeIn(p: EditorProject, id: string, s: number): EditorProject {
  if (!allFinite(s)) return p;
  return patchItem(p, "audio", id, (a) => ({ ...a, fadeInSec: clamp(s, 0, audioLen(a)) }));
}

export function setAudioFadeOut(p: EditorProject, id: string, s: number): EditorProject {
  if (!allFinite(s)) return p;
  return patchItem(p, "audio", id, (a) => ({ ...a, fadeOutSec: clamp(s, 0, audioLen(a)) }));
}

export const removeAudio = (p: EditorProject, id: string) => removeItem(p, "audio", id);

// Project settings.

export const setFormat = (p: EditorProject, format: EditorFormat): EditorProject => ({ ...p, format });
export const setVerticalFit = (p: EditorProject, verticalFit: VerticalFit): EditorProject => ({ ...p, verticalFit });
export const setMobileAspectRatio = (p: EditorProject, mobileAspectRatio: MobileAspectRatio): EditorProject => ({
  ...p,
  mobileAspectRatio,
});
export const setWatermark = (p: EditorProject, watermark: boolean): EditorProject => ({ ...p, watermark });

export function setWatermarkPos(p: EditorProject, x: number, y: number): EditorProject {
  if (!allFinite(x, y)) return p;
  return { ...p, watermarkX: clamp(x, 0, 1), watermarkY: clamp(y, 0, 1) };
}

export function setFadeIn(p: EditorProject, s: number): EditorProject {
  return allFinite(s) ? { ...p, fadeInSec: clamp(s, 0, 5) } : p;
}

export function setFadeOut(p: EditorProject, s: number): EditorProject {
  return allFinite(s) ? { ...p, fadeOutSec: clamp(s, 0, 5) } : p;
}

/** Refines the primary source to the file's exact duration once the preview knows it. */
export function fitToDuration(p: EditorProject, seconds: number): EditorProject {
  if (!allFinite(seconds) || seconds <= 0) return p;
  const src = p.sources[SOURCE_ID];
  const sources = src ? { ...p.sources, [SOURCE_ID]: { ...src, durationSeconds: seconds } } : p.sources;
  let video = p.video;
  const only = video.length === 1 ? video[0]! : null;
  if (only && only.sourceIn <= EDGE) video = [{ ...only, sourceOut: seconds }];
  return reflow({ ...p, sources, video });
}

// Compilation.

function captionSpecs(p: EditorProject): TextOverlaySpec[] {
  return p.captions
    .filter((c) => c.text.trim().length > 0)
    .map((c) => {
      const spec: TextOverlaySpec = {
        text: c.text,
        style: c.style,
        x: c.x,
        y: c.y,
        startMs: Math.round(c.timelineStart * 1000),
        endMs: Math.round(capEnd(c) * 1000),
      };
      if (c.fadeInSec !== undefined) spec.fadeInSec = c.fadeInSec;
      if (c.fadeOutSec !== undefined) spec.fadeOutSec = c.fadeOutSec;
      if (c.words) spec.words = c.words;
      return spec;
    });
}

function overlayLayers(p: EditorProject): OverlayLayer[] {
  return p.overlays.map((o) => ({
    kind: "overlay",
    frameKey: o.id,
    x: o.x,
    y: o.y,
    scale: o.scale,
    cornerRadius: o.cornerRadius,
    opacity: o.opacity,
    startMs: Math.round(o.timelineStart * 1000),
    endMs: Math.round(overlayEnd(o) * 1000),
  }));
}

const watermarkOf = (p: EditorProject) => (p.watermark ? { x: p.watermarkX, y: p.watermarkY } : null);

export function buildPreviewSpec(p: EditorProject, srcW: number, srcH: number, fps: number): RenderSpec {
  const parts = {
    sourceId: SOURCE_ID,
    fps,
    durationSeconds: totalDuration(p),
    bitrateBps: targetBitrateBps(0),
    watermark: watermarkOf(p),
    overlays: overlayLayers(p),
    texts: captionSpecs(p),
    fade: { inSec: p.fadeInSec, outSec: p.fadeOutSec },
  };
  if (p.format === "vertical") {
    return verticalSpec({
      ...parts,
      aspectRatio: p.mobileAspectRatio ?? "9:16",
      fit: p.verticalFit,
      sourceWidth: srcW,
      sourceHeight: srcH,
    });
  }
  return landscapeSpec({ ...parts, width: srcW, height: srcH });
}

/** Whether the recording's audio can be copied into the export unchanged. */
export function untouchedAudio(p: EditorProject): boolean {
  const only = p.video.length === 1 ? p.video[0]! : null;
  if (p.audioMuted || !only || only.audioDetached) return false;
  if (p.overlays.some((o) => !o.muted && o.audioGainDb > SILENT_DB) || p.audio.length > 0) return false;
  const sourceDuration = p.sources[only.sourceId]?.durationSeconds ?? 0;
  return (
    only.sourceIn <= EDGE &&
    only.sourceOut >= sourceDuration - EDGE &&
    Math.abs(only.audioGainDb) <= 0.01 &&
    only.audioFadeInSec < 0.01 &&
    only.audioFadeOutSec < 0.01 &&
    Math.abs(totalDuration(p) - videoTotal(p)) < EDGE
  );
}

export function editorIntent(p: EditorProject): ExportIntent {
  return {
    vertical: p.format === "vertical",
    watermark: watermarkOf(p),
    fadeInSec: p.fadeInSec,
    fadeOutSec: p.fadeOutSec,
    verticalFit: p.verticalFit,
    mobileAspectRatio: p.mobileAspectRatio ?? "9:16",
    texts: captionSpecs(p),
    outputDurationSec: totalDuration(p),
    audioMuted: p.audioMuted,
    untouchedAudio: untouchedAudio(p),
    clips: p.video.map((c) => ({
      sourceId: c.sourceId,
      sourceInSec: c.sourceIn,
      sourceOutSec: c.sourceOut,
      audioGainDb: c.audioDetached ? -120 : c.audioGainDb,
      audioFadeInSec: c.audioFadeInSec,
      audioFadeOutSec: c.audioFadeOutSec,
    })),
    overlays: p.overlays.map((o) => ({
      clipId: o.id,
      sourceId: o.sourceId,
      sourceInSec: o.sourceIn,
      sourceOutSec: o.sourceOut,
      timelineStartSec: o.timelineStart,
      x: o.x,
      y: o.y,
      scale: o.scale,
      cornerRadius: o.cornerRadius,
      opacity: o.opacity,
      audioGainDb: o.audioGainDb,
      audioFadeInSec: o.audioFadeInSec,
      audioFadeOutSec: o.audioFadeOutSec,
      muted: o.muted,
    })),
    audio: p.audio.map((a) => {
      const out: ExportIntent["audio"][number] = {
        sourceId: a.sourceId,
        sourceInSec: a.sourceIn,
        sourceOutSec: a.sourceOut,
        timelineStartSec: a.timelineStart,
        gainDb: a.gainDb,
        fadeInSec: a.fadeInSec,
        fadeOutSec: a.fadeOutSec,
      };
      if (a.trackIndex !== undefined) out.trackIndex = a.trackIndex;
      return out;
    }),
  };
}

export function intentSourceIds(p: EditorProject): string[] {
  const ids = new Set<string>();
  for (const item of [...p.video, ...p.overlays, ...p.audio]) ids.add(item.sourceId);
  return [...ids];
}
