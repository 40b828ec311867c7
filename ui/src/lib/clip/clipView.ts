// The clip view's pure rules: position in the remembered list, the neighbour
// after a removal, the storage location, facts and the details sheet.

import type { StorageLocation } from "../backend/types";
import type { Clip } from "../store/clips.svelte";
import { compareClips, filterAndSort, filterLabel, type LibraryFilter, matchesFilter } from "../library/filter";
import { backupPausedText } from "../settings/account";

export interface NavPosition {
  ids: string[];
  index: number;
  total: number;
  prevId: string | null;
  nextId: string | null;
  label: string;
  outsideFilter: boolean;
}

export function navPosition(clips: readonly Clip[], filter: LibraryFilter, currentId: string | null): NavPosition {
  const list = filterAndSort(clips, filter);
  const ids = list.map((c) => c.id);
  const label = filterLabel(filter);
  const current = clips.find((c) => c.id === currentId);
  if (!current) return { ids, index: -1, total: ids.length, prevId: null, nextId: null, label, outsideFilter: false };
  let index = ids.indexOf(current.id);
  let outsideFilter = false;
  if (index < 0 && !matchesFilter(current, filter)) {
    const after = list.findIndex((c) => compareClips(current, c, filter.sort) < 0);
    index = after < 0 ? ids.length : after;
    ids.splice(index, 0, current.id);
    outsideFilter = true;
  }
  return {
    ids,
    index,
    total: ids.length,
    prevId: index > 0 ? ids[index - 1]! : null,
    nextId: index < ids.length - 1 ? ids[index + 1]! : null,
    label,
    outsideFilter,
  };
}

/** After the clip at `removedId` went: the first later id still present, else the nearest earlier one. */
export function neighbourAfterRemoval(list: readonly string[], removedId: string, exists: (id: string) => boolean): string | null {
  const at = list.indexOf(removedId);
  if (at < 0) return null;
  for (let i = at + 1; i < list.length; i++) if (exists(list[i]!)) return list[i]!;
  for (let i = at - 1; i >= 0; i--) if (exists(list[i]!)) return list[i]!;
  return null;
}

export function normalisePath(path: string): string {
  return path.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
}

/** The registered location holding the path; the longest match wins. */
export function locationOf(path: string | null, locations: readonly StorageLocation[]): StorageLocation | null {
  if (!path) return null;
  const target = normalisePath(path);
  let best: StorageLocation | null = null;
  let bestLength = -1;
  for (const location of locations) {
    const root = normalisePath(location.path);
    if (target.startsWith(root + "/") && root.length > bestLength) {
      best = location;
      bestLength = root.length;
    }
  }
  return best;
}

/** "On this PC": the location's label, "Yes" outside every location, or "Not on this PC". */
export function onThisPcText(clip: Clip, locations: readonly StorageLocation[]): string {
  if (!clip.local || !clip.localPath) return "Not on this PC";
  return locationOf(clip.localPath, locations)?.label ?? "Yes";
}

/** The second-to-last part of the path. */
export function folderName(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== "");
  return parts.length >= 2 ? parts[parts.length - 2]! : "";
}

/** Average bitrate, or null without a length or size. */
export function bitrateText(sizeBytes: number, seconds: number): string | null {
  if (!(sizeBytes > 0) || !(seconds > 0) || !Number.isFinite(sizeBytes) || !Number.isFinite(seconds)) return null;
  const mbps = (sizeBytes * 8) / seconds / 1_000_000;
  return `${mbps >= 10 ? Math.round(mbps) : mbps.toFixed(1)} Mbps`;
}

export function isWideStage(width: number, height: number): boolean {
  if (width >= 1500) return true;
  return width >= 1100 && height > 0 && width / height > 2.05;
}

export function deleteClipQuestion(clip: Clip): string {
  return `Delete this clip${clip.cloudSaved ? " and its cloud copy" : ""}? This can't be undone.`;
}

export interface BackupJobView {
  state: string;
  bytesTotal?: number | null;
  bytesUploaded?: number | null;
  lastError?: string | null;
}

/** A failed or paused backup says so and why; it never reads as queued. */
export function cloudBackupText(clip: Clip, job: BackupJobView | null, pausedReason?: string | null): string {
  if (clip.cloudSaved) return "Backed up";
  if (job?.state === "failed") return `Failed: ${firstLine(job.lastError ?? "") || "the upload did not finish"}`;
  if (job && pausedReason) return backupPausedText(pausedReason);
  if (job && (job.state === "uploading" || clip.cloudSyncing)) return `Backing up, ${syncPercent(job) ?? 0}%`;
  if (job) return "Queued";
  return "Not backed up";
}

function firstLine(text: string): string {
  return text.split("\n")[0]!.trim();
}

export function syncPercent(job: { bytesTotal?: number | null; bytesUploaded?: number | null }): number | null {
  const total = job.bytesTotal ?? 0;
  if (!(total > 0)) return null;
  return Math.round(((job.bytesUploaded ?? 0) / total) * 100);
}

export function viewsText(n: number): string {
  return `${n} ${n === 1 ? "view" : "views"}`;
}

// The details sheet, fed by wheel events on the stage.
export const SHEET_OPEN_DISTANCE = 60;
export const SHEET_GESTURE_GAP_MS = 220;

export interface SheetState {
  open: boolean;
  distance: number;
  lastWheelAt: number;
  spent: boolean;
}

export const closedSheet: SheetState = { open: false, distance: 0, lastWheelAt: -Infinity, spent: false };

export function sheetToggle(s: SheetState): SheetState {
  return { ...closedSheet, open: !s.open };
}

export function sheetClose(s: SheetState): SheetState {
  return s.open ? { ...closedSheet } : s;
}

export function sheetClipChanged(s: SheetState): SheetState {
  return { ...s, distance: 0 };
}

export interface WheelInput {
  delta: number;
  at: number;
  bodyScrollTop: number;
  contentFits: boolean;
}

export function sheetWheel(s: SheetState, w: WheelInput): SheetState {
  const fresh = w.at - s.lastWheelAt > SHEET_GESTURE_GAP_MS;
  if (s.spent && !fresh) return { ...s, lastWheelAt: w.at };
  if (s.open && !w.contentFits && (w.delta > 0 || w.bodyScrollTop > 0)) {
    return { ...s, distance: 0, spent: false, lastWheelAt: w.at };
  }
  const turned = Math.sign(w.delta) !== 0 && Math.sign(s.distance) !== 0 && Math.sign(w.delta) !== Math.sign(s.distance);
  const distance = (fresh || turned ? 0 : s.distance) + w.delta;
  const flips = s.open ? Math.abs(distance) >= SHEET_OPEN_DISTANCE : distance >= SHEET_OPEN_DISTANCE;
  if (flips) return { open: !s.open, distance: 0, lastWheelAt: w.at, spent: true };
  return { open: s.open, distance, lastWheelAt: w.at, spent: false };
}

/** A grab handle's release: the dock's opens unless dragged down 6 px or more, the sheet's closes unless dragged up as far. */
export function grabFlips(handle: "dock" | "sheet", dragY: number): boolean {
  return handle === "dock" ? dragY < 6 : dragY > -6;
}
