// Value conversions and choices of the editor's tool panels: volume percent
// and gain, the in/out timecode, the caption scope and its style presets,
// and new group names.

import type { CaptionStyle } from "../export/renderSpec";
import {
  setAllCaptionsPos,
  setCaptionGroupPos,
  setCaptionPos,
  updateAllCaptions,
  updateCaption,
  updateCaptionGroup,
  type CaptionItem,
  type CaptionLookPatch,
  type EditorProject,
} from "./edl";

export const SILENT_DB = -60;
export const CAPTION_MAX = 120;
export const GROUP_NAME_MAX = 40;

export function gainToPercent(db: number): number {
  if (!Number.isFinite(db) || db <= SILENT_DB) return 0;
  return Math.round(100 * Math.pow(10, db / 20));
}

export function percentToGain(percent: number): number {
  if (!Number.isFinite(percent) || percent <= 0) return SILENT_DB;
  return 20 * Math.log10(percent / 100);
}

const rateOf = (fps: number) => (Number.isFinite(fps) && fps > 0 ? fps : 60);

/** m:ss.ff with ff frames at the source's rate. */
export function formatTimecode(sec: number, fps: number): string {
  const rate = rateOf(fps);
  const safe = Number.isFinite(sec) && sec > 0 ? sec : 0;
  let whole = Math.floor(safe);
  let frames = Math.round((safe - whole) * rate);
  if (frames >= rate) {
    whole += 1;
    frames = 0;
  }
  const m = Math.floor(whole / 60);
  const s = whole % 60;
  return `${m}:${String(s).padStart(2, "0")}.${String(frames).padStart(2, "0")}`;
}

/** Optional "m:", seconds, optional "." and frames; null when the text is not that. */
export function parseTimecode(text: string, fps: number): number | null {
  const m = /^\s*(?:(\d+):)?(\d+)(?:\.(\d+))?\s*$/.exec(text);
  if (!m) return null;
  const minutes = m[1] ? Number(m[1]) : 0;
  const seconds = Number(m[2]);
  const frames = m[3] ? Number(m[3]) : 0;
  const value = minutes * 60 + seconds + frames / rateOf(fps);
  return Number.isFinite(value) ? value : null;
}

/** "Group N" with the lowest N from 1 that no group has. */
export function nextGroupName(groups: Record<string, { name: string }> | undefined): string {
  const taken = new Set(Object.values(groups ?? {}).map((g) => g.name));
  for (let n = 1; ; n++) if (!taken.has(`Group ${n}`)) return `Group ${n}`;
}

export function newGroupId(): string {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `grp-${Date.now()}-${Math.floor(Math.random() * 1_000_000)}`;
}

export type CaptionScope = "one" | "group" | "all";

/** "group" without a group acts as "one". */
export function effectiveScope(scope: CaptionScope, caption: CaptionItem): CaptionScope {
  return scope === "group" && !caption.groupId ? "one" : scope;
}

/** The scope a newly selected caption starts with. */
export function scopeFor(caption: CaptionItem): CaptionScope {
  return caption.groupId ? "group" : "one";
}

const plural = (n: number) => `${n} caption${n === 1 ? "" : "s"}`;

export function scopeLine(project: EditorProject, caption: CaptionItem, scope: CaptionScope): string {
  const s = effectiveScope(scope, caption);
  if (s === "all") return `Styling all ${plural(project.captions.length)}`;
  if (s === "group") {
    const name = project.captionGroups?.[caption.groupId!]?.name;
    const count = project.captions.filter((c) => c.groupId === caption.groupId).length;
    return `Styling ${name ? `"${name}"` : "this group"} (${plural(count)})`;
  }
  return "Styling this caption";
}

/** A look change for the caption under the chosen scope. */
export function restyle(project: EditorProject, caption: CaptionItem, scope: CaptionScope, patch: CaptionLookPatch): EditorProject {
  const s = effectiveScope(scope, caption);
  if (s === "all") return updateAllCaptions(project, patch);
  if (s === "group") return updateCaptionGroup(project, caption.groupId!, patch);
  return updateCaption(project, caption.id, patch);
}

export function reposition(project: EditorProject, caption: CaptionItem, scope: CaptionScope, x: number, y: number): EditorProject {
  const s = effectiveScope(scope, caption);
  if (s === "all") return setAllCaptionsPos(project, x, y);
  if (s === "group") return setCaptionGroupPos(project, caption.groupId!, x, y);
  return setCaptionPos(project, caption.id, x, y);
}

export interface StylePreset {
  name: string;
  style: Pick<CaptionStyle, "background" | "stroke" | "strokeColor" | "color" | "uppercase" | "fontFamily">;
}

const preset = (
  name: string,
  background: CaptionStyle["background"],
  stroke: number,
  color: string,
  uppercase: boolean,
  fontFamily: string,
): StylePreset => ({ name, style: { background, stroke, strokeColor: "#0b0a0f", color, uppercase, fontFamily } });

export const STYLE_PRESETS: readonly StylePreset[] = [
  preset("Clean", "scrim", 0, "#ffffff", true, "bricolage"),
  preset("Impact", "none", 0.14, "#ffffff", true, "anton"),
  preset("Comic", "none", 0.16, "#ffd23f", true, "bangers"),
  preset("Pop", "none", 0.14, "#ff6a5b", true, "bricolage"),
  preset("Boxed", "box", 0, "#ffffff", true, "bricolage"),
  preset("Marker", "none", 0.14, "#a3e635", false, "marker"),
  preset("Minimal", "none", 0, "#ffffff", false, "bricolage"),
];

export function presetActive(p: StylePreset, style: CaptionStyle): boolean {
  return (
    style.background === p.style.background &&
    Math.abs((style.stroke ?? 0) - (p.style.stroke ?? 0)) <= 0.001 &&
    style.color.toLowerCase() === p.style.color.toLowerCase() &&
    (style.fontFamily ?? "bricolage") === p.style.fontFamily
  );
}

/** A number a field may commit: finite, within [lo, hi]; else null. */
export function fieldNumber(raw: unknown, lo: number, hi: number): number | null {
  const n = typeof raw === "number" ? raw : Number(raw);
  return Number.isFinite(n) ? Math.min(hi, Math.max(lo, n)) : null;
}
