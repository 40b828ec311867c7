// Rules of the Account and App sections: the backup status line, the
// delete confirmation and the update card.

import type { CloudSyncStatus } from "../backend/types";

export type Tone = "amber" | "red" | "green";

const PAUSED: Record<string, string> = {
  recording_active: "Paused while you record",
  recognized_game_running: "Paused while a game is open",
  not_signed_in: "Sign in to back up",
};

/** Why backups wait, in words. */
export function backupPausedText(reason: string): string {
  return PAUSED[reason] ?? "Paused";
}

/** The backup status line, first match wins. */
export function backupStatusLine(sync: CloudSyncStatus | null): { text: string; tone: Tone } {
  const reason = sync?.pausedReason;
  if (reason) return { text: backupPausedText(reason), tone: "amber" };
  const failed = sync?.failed ?? 0;
  if (failed > 0) return { text: `${failed} ${failed === 1 ? "upload" : "uploads"} failed`, tone: "red" };
  const uploading = sync?.uploading ?? 0;
  const queued = sync?.queued ?? 0;
  if (uploading > 0) return { text: `Uploading ${uploading}, ${queued} waiting`, tone: "amber" };
  if (queued > 0) return { text: `${queued} waiting to upload`, tone: "amber" };
  return { text: "All clips backed up", tone: "green" };
}

/** "Delete my account" is enabled only for the e-mail exactly, case included. */
export function canDeleteAccount(typed: string, email: string, busy: boolean): boolean {
  return !busy && email !== "" && typed.trim() === email;
}

export interface UpdateState {
  version: string | null;
  installing: boolean;
  ready: boolean;
  queued: boolean;
  recording: boolean;
}

export interface UpdateCard {
  heading: string;
  text: string;
  button: string;
  disabled: boolean;
  cancel: boolean;
}

export function updateCard(u: UpdateState): UpdateCard {
  const heading = u.ready ? "Restart to finish updating" : u.queued ? "Update queued" : "An update is ready";
  const name = u.version ? `Torvexd ${u.version}` : "The new version";
  const queuedNow = u.queued && u.recording;
  const tail = u.ready
    ? " is installed. Restart Torvexd to finish."
    : queuedNow
      ? " installs as soon as this recording stops."
      : u.recording
        ? " is ready. Queue it and Torvexd restarts after this recording."
        : " is ready. Updating restarts Torvexd, which takes a few seconds.";
  const button = u.installing
    ? "Updating…"
    : u.ready
      ? "Restart now"
      : queuedNow
        ? "Queued"
        : u.recording
          ? "Update after recording"
          : "Restart and update";
  return { heading, text: name + tail, button, disabled: u.installing || queuedNow, cancel: queuedNow };
}
