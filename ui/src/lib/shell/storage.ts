// The storage summary of the rail and the account menu's meter.

import type { CloudSyncStatus } from "../backend/types";
import type { Clip } from "../store/clips.svelte";

const MB = 1024 ** 2;
const GB = 1024 ** 3;
const TB = 1024 ** 4;

/** The rail's "{used}": MB (rounded) below 1 GB, else one decimal GB. */
export function usedLabel(usedGb: number): string {
  return usedGb < 1 ? `${Math.round(usedGb * 1024)} MB` : `${usedGb.toFixed(1)} GB`;
}

/** The rail's storage button: accessible name and tooltip. */
export function storageLabels(usedGb: number, limitGb: number): { name: string; tooltip: string } {
  const used = usedLabel(usedGb);
  return { name: `Storage: ${used} of your ${limitGb} GB limit`, tooltip: `${used} of ${limitGb} GB` };
}

/** Ring fill, 0 to 1. */
export function ringFraction(usedGb: number, limitGb: number): number {
  if (!(limitGb > 0) || !(usedGb > 0)) return 0;
  return Math.min(1, usedGb / limitGb);
}

/** Meter sizes from bytes. */
export function meterSize(bytes: number): string {
  if (bytes >= TB) return `${(bytes / TB).toFixed(1)} TB`;
  if (bytes >= 10 * GB) return `${Math.round(bytes / GB)} GB`;
  if (bytes < MB) return "0 MB";
  if (bytes < GB) return `${Math.round(bytes / MB)} MB`;
  return `${(bytes / GB).toFixed(1)} GB`;
}

export interface DriveBar {
  /** Percentages of the whole drive. */
  other: number;
  clips: number;
}

/** Other files and the clips over the drive (clips at least 2 % when any),
 * the two never over 100 %. */
export function driveBar(clipBytes: number, driveUsed: number, driveTotal: number): DriveBar {
  if (!(driveTotal > 0)) return { other: 0, clips: 0 };
  let clips = (clipBytes / driveTotal) * 100;
  if (clipBytes > 0) clips = Math.max(2, clips);
  clips = Math.min(100, clips);
  const other = Math.min(100 - clips, Math.max(0, ((driveUsed - clipBytes) / driveTotal) * 100));
  return { other, clips };
}

const clipsWord = (n: number) => `${n} ${n === 1 ? "clip" : "clips"}`;

export interface CloudLine {
  text: string;
  /** The running job's percentage, while uploading. */
  percent?: number;
  action?: "retry" | "backupAll";
  /** The cloud size, beside backed-up clips. */
  size?: string;
}

/** The cloud-backup block's line: the first state that holds. */
export function cloudLine(sync: CloudSyncStatus | null, clips: readonly Clip[], cloudBytes: number): CloudLine {
  const queued = sync?.queued ?? 0;
  const uploading = sync?.uploading ?? 0;
  const notBackedUp = clips.filter((c) => c.local && !c.cloudSaved).length;
  if (sync?.running && uploading > 0) {
    const job = sync.jobs.find((j) => j.state === "uploading");
    const total = job?.bytesTotal ?? 0;
    const percent = total > 0 ? Math.round(((job?.bytesUploaded ?? 0) / total) * 100) : 0;
    const n = queued + uploading;
    return { text: n > 1 ? `Backing up ${clipsWord(n)}` : "Backing up", percent };
  }
  const waiting = queued > 0 || uploading > 0 || notBackedUp > 0;
  if (waiting && sync?.pausedReason === "recording_active") return { text: "Paused while you record" };
  if (waiting && sync?.pausedReason === "recognized_game_running") return { text: "Paused — game running" };
  if (queued > 0) return { text: `${clipsWord(queued)} waiting to back up` };
  if ((sync?.failed ?? 0) > 0) return { text: `${clipsWord(sync!.failed)} failed to back up`, action: "retry" };
  if (notBackedUp > 0) return { text: `${notBackedUp} not backed up`, action: "backupAll" };
  const backedUp = clips.filter((c) => c.cloudSaved).length;
  if (backedUp > 0) return { text: `${clipsWord(backedUp)} backed up`, size: meterSize(cloudBytes) };
  return { text: "Nothing backed up yet" };
}

/** The account's handle: the e-mail before "@", or "Guest". */
export function accountHandle(email: string | null | undefined): string {
  const at = email ? email.indexOf("@") : -1;
  if (!email) return "Guest";
  return at > 0 ? email.slice(0, at) : email;
}
