// Rules of the Storage section: the drive bar of a save folder, the room
// left under the limit, and the texts built from counts.

import type { StorageLocation } from "../backend/types";
import { storageCapGb } from "../store/settings.svelte";

const MB = 1024 ** 2;
const GB = 1024 ** 3;
/** Our part of a drive bar never shrinks below this, so it stays visible. */
export const MIN_OURS_PERCENT = 1.5;
export const NEARLY_FULL = 0.9;

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
export const clipsText = (n: number) => plural(n, "clip", "clips");

/** MB below 1 GB, else GB with one decimal. */
export function bytesText(bytes: number): string {
  const mb = Math.max(0, bytes) / MB;
  return mb < 1024 ? `${Math.round(mb)} MB` : `${(bytes / GB).toFixed(1)} GB`;
}

export interface DriveParts {
  /** Percentages of the drive's total. */
  other: number;
  ours: number;
  free: number;
}

/** The three parts of a location's drive, or null without a known total. */
export function driveParts(l: StorageLocation): DriveParts | null {
  if (!l.available || !(l.totalBytes > 0)) return null;
  let ours = Math.min(100, (Math.max(0, l.usedBytes) / l.totalBytes) * 100);
  if (l.usedBytes > 0 || l.clipCount > 0) ours = Math.max(MIN_OURS_PERCENT, ours);
  const taken = l.totalBytes - Math.max(0, l.freeBytes) - Math.max(0, l.usedBytes);
  const other = Math.min(100 - ours, Math.max(0, (taken / l.totalBytes) * 100));
  return { other, ours, free: Math.max(0, 100 - ours - other) };
}

/** How many clips of the estimated size fit in the limit. */
export function roomCount(limitGb: number, clipMb: number): number {
  return Math.floor((limitGb * 1024) / Math.max(1, clipMb));
}

/** The storage limit field's entry, held; blank keeps the current value. */
export function limitEntry(raw: string, current: number): number {
  if (raw.trim() === "") return current;
  return storageCapGb(Number(raw));
}

export function usageLine(usedBytes: number, limitGb: number, clipMb: number, locale?: string): string {
  const usedGb = usedBytes / GB;
  const nearly = limitGb > 0 && usedGb / limitGb >= NEARLY_FULL ? ", nearly full" : "";
  const count = roomCount(limitGb, clipMb).toLocaleString(locale);
  return `${usedGb.toFixed(1)} of ${limitGb} GB used${nearly}. That's room for about ${count} clips at your current quality.`;
}

export function clipsHelp(clips: number, folders: number): string {
  return `${clipsText(clips)} in ${plural(folders, "folder", "folders")}.`;
}

/** The banner for unavailable folders, or null when every one is connected. */
export function unavailableBanner(locations: readonly StorageLocation[]): { title: string; body: string } | null {
  const gone = locations.filter((l) => !l.available);
  if (gone.length === 0) return null;
  const one = gone.length === 1;
  const title = one ? `${gone[0]!.label} isn't connected` : `${gone.length} save folders aren't connected`;
  let body = `Plug the drive back in to play ${one ? "its" : "their"} clips. Nothing was deleted.`;
  if (gone.some((l) => l.isActive)) body += " New clips can't save until it's back or you pick another default below.";
  return { title, body };
}

export function moveOfferText(label: string, n: number): string {
  return n > 0
    ? `New clips now save to ${label}. Move your ${clipsText(n).replace(/^(\d+) /, "$1 existing ")} there too?`
    : `New clips now save to ${label}.`;
}

export function stopUsingText(l: StorageLocation): string {
  const keep = l.clipCount > 0 ? ` Its ${clipsText(l.clipCount)} stay on disk and keep working.` : "";
  return `Stop using ${l.label}?${keep}`;
}
