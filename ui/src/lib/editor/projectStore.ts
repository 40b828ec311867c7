// Saving and restoring editor projects: the stored JSON text, its checks on
// the way back in, and re-binding the project's media files on restore.

import { PROJECT_SCHEMA_VERSION, SOURCE_ID, magneticFallback, type EditorProject } from "./edl";

export const CORRUPT = "the saved file is corrupt";
export const NEWER = "it was saved by a newer version of Torvexd";

export type ParseResult = { ok: true; project: EditorProject } | { ok: false; reason: string };

export interface ReconcileResult {
  project: EditorProject;
  missing: string[];
  removed: number;
}

/** A project always has at least one clip on its magnetic track. */
function withTrack(p: EditorProject): EditorProject {
  return p.video.length > 0 ? p : { ...p, video: [magneticFallback(p)] };
}

/** Compact JSON; absent fields are left out. */
export function serializeProject(project: EditorProject): string {
  return JSON.stringify(withTrack(project));
}

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown) => typeof v === "number" && Number.isFinite(v);
const optNum = (v: unknown) => v === undefined || num(v);
const str = (v: unknown) => typeof v === "string";
const optStr = (v: unknown) => v === undefined || str(v);
const bool = (v: unknown) => typeof v === "boolean";
const optBool = (v: unknown) => v === undefined || bool(v);

const fields = (o: unknown, checks: Record<string, (v: unknown) => boolean>) =>
  isObject(o) && Object.entries(checks).every(([key, check]) => check(o[key]));

const words = (v: unknown) =>
  v === undefined || (Array.isArray(v) && v.every((w) => fields(w, { text: str, startMs: num, endMs: num })));

const span = { id: str, sourceId: str, sourceIn: num, sourceOut: num };

const sourceOk = (s: unknown) =>
  fields(s, { id: str, localPath: str, durationSeconds: num, width: num, height: num, fps: num, hasAudio: bool, label: str });
const clipOk = (c: unknown) =>
  fields(c, { ...span, audioGainDb: num, audioFadeInSec: num, audioFadeOutSec: num, audioDetached: optBool });
const overlayOk = (o: unknown) =>
  fields(o, {
    ...span,
    timelineStart: num,
    x: num,
    y: num,
    scale: num,
    cornerRadius: num,
    opacity: num,
    audioGainDb: num,
    audioFadeInSec: num,
    audioFadeOutSec: num,
    muted: bool,
  });
const audioOk = (a: unknown) =>
  fields(a, { ...span, timelineStart: num, gainDb: num, fadeInSec: num, fadeOutSec: num, label: str, trackIndex: optNum });
const styleOk = (s: unknown) =>
  fields(s, { sizeScale: num, uppercase: bool, color: str, stroke: optNum, strokeColor: optStr, fontFamily: optStr }) &&
  ["scrim", "box", "none"].includes((s as Json).background as string);
const anchorOk = (a: unknown) =>
  a === undefined || fields(a, { clipId: str, sourceId: str, sourceIn: num, sourceOut: num, text: str, words });
const captionOk = (c: unknown) =>
  fields(c, {
    id: str,
    timelineStart: num,
    durationSec: num,
    text: str,
    x: num,
    y: num,
    style: styleOk,
    fadeInSec: optNum,
    fadeOutSec: optNum,
    words,
    sourceAnchor: anchorOk,
    groupId: optStr,
  });
const stemOk = (s: unknown) => fields(s, { label: str, trackIndex: num });

const listOf = (v: unknown, ok: (item: unknown) => boolean) => Array.isArray(v) && v.every(ok);

/** The project's shape, down to every item's field types. */
function shapeOk(o: Json, clipId: string): boolean {
  const sources = o.sources;
  return (
    o.primaryClipId === clipId &&
    isObject(sources) &&
    Object.hasOwn(sources, SOURCE_ID) &&
    Object.values(sources).every(sourceOk) &&
    listOf(o.video, clipOk) &&
    (o.video as unknown[]).length > 0 &&
    listOf(o.overlays, overlayOk) &&
    listOf(o.audio, audioOk) &&
    listOf(o.captions, captionOk) &&
    listOf(o.stems, stemOk) &&
    (o.captionGroups === undefined ||
      (isObject(o.captionGroups) && Object.values(o.captionGroups).every((g) => fields(g, { name: str })))) &&
    bool(o.audioMuted) &&
    bool(o.watermark) &&
    num(o.watermarkX) &&
    num(o.watermarkY) &&
    num(o.fadeInSec) &&
    num(o.fadeOutSec) &&
    (o.format === "landscape" || o.format === "vertical") &&
    (o.verticalFit === "fill" || o.verticalFit === "fit") &&
    (o.mobileAspectRatio === undefined || ["1:1", "4:5", "3:4", "9:16"].includes(o.mobileAspectRatio as string))
  );
}

/** Never throws: any text gives a project or one of three reasons. */
export function parseProject(json: string, clipId: string): ParseResult {
  let o: unknown;
  try {
    o = JSON.parse(json);
  } catch {
    return { ok: false, reason: CORRUPT };
  }
  if (!isObject(o)) return { ok: false, reason: CORRUPT };
  const version = o.schemaVersion;
  if (typeof version !== "number" || Number.isNaN(version) || version > PROJECT_SCHEMA_VERSION) {
    return { ok: false, reason: NEWER };
  }
  if (version !== PROJECT_SCHEMA_VERSION) return { ok: false, reason: `unsupported project version ${version}` };
  if (!shapeOk(o, clipId)) return { ok: false, reason: CORRUPT };
  const project = { ...o } as unknown as EditorProject;
  if (project.captionGroups === undefined) project.captionGroups = {};
  if (project.mobileAspectRatio === undefined) project.mobileAspectRatio = "9:16";
  return { ok: true, project };
}

/** Points "src" at the clip's current file and drops what lost its imported file. */
export function reconcileSources(
  p: EditorProject,
  primaryPath: string,
  missingPaths: readonly string[],
): ReconcileResult {
  const lost = new Set(missingPaths);
  const sources = { ...p.sources };
  const src = sources[SOURCE_ID];
  if (src) sources[SOURCE_ID] = { ...src, localPath: primaryPath };
  const gone = Object.keys(sources).filter(
    (id) => id !== SOURCE_ID && (!sources[id]!.localPath || lost.has(sources[id]!.localPath)),
  );
  if (gone.length === 0) return { project: { ...p, sources }, missing: [], removed: 0 };
  const missing = gone.map((id) => sources[id]!.label || id);
  for (const id of gone) delete sources[id];
  const isGone = (sourceId: string) => gone.includes(sourceId);
  const video = p.video.filter((c) => !isGone(c.sourceId));
  const overlays = p.overlays.filter((o) => !isGone(o.sourceId));
  const audio = p.audio.filter((a) => !isGone(a.sourceId));
  const captions = p.captions.filter((c) => !(c.sourceAnchor && isGone(c.sourceAnchor.sourceId)));
  const removed =
    p.video.length - video.length +
    (p.overlays.length - overlays.length) +
    (p.audio.length - audio.length) +
    (p.captions.length - captions.length);
  // An empty track would be refused on the next open and lose every other edit.
  const project = withTrack({ ...p, sources, video, overlays, audio, captions });
  return { project, missing, removed };
}
