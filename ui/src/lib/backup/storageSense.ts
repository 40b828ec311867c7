// Storage Sense: which clips to free when the saved clips on this PC pass
// the user's limit, and the confirm that frees them. Oldest first, starred
// never, and never a clip in use (an upload running now, or the clip open
// in the editor): removing it mid-use would break the upload or the edit.

import type { Clip } from "../store/clips.svelte";

export interface ClipFacts {
  id: string;
  sizeBytes: number;
  capturedAtMs: number;
  starred: boolean;
  local: boolean;
  backedUp: boolean;
  inUse: boolean;
}

export interface FreeUpPlan {
  clips: ClipFacts[];
  bytes: number;
  /** Whether the local total is at or under the limit afterwards. */
  underCap: boolean;
}

export function localUsed(clips: readonly ClipFacts[]): number {
  return clips.filter((c) => c.local).reduce((n, c) => n + c.sizeBytes, 0);
}

export function planFreeUp(clips: readonly ClipFacts[], cap: number, backedUpOnly: boolean): FreeUpPlan {
  let used = localUsed(clips);
  const candidates = clips
    .filter((c) => c.local && !c.starred && !c.inUse && (!backedUpOnly || c.backedUp))
    .sort((a, b) => a.capturedAtMs - b.capturedAtMs);
  const taken: ClipFacts[] = [];
  let bytes = 0;
  for (const clip of candidates) {
    if (used <= cap) break;
    taken.push(clip);
    used -= clip.sizeBytes;
    bytes += clip.sizeBytes;
  }
  return { clips: taken, bytes, underCap: used <= cap };
}

/** Clips to queue for backup with the cloud plan: when it alone cannot get
 * under the limit, the free-up plan's clips not backed up yet, so a later
 * pass can free them. */
export function cloudQueue(free: FreeUpPlan, cloud: FreeUpPlan): ClipFacts[] {
  return cloud.underCap ? [] : free.clips.filter((c) => !c.backedUp);
}

/** What the dialog knows of the store: the clips and what is in use. */
export interface StorageSenseHost {
  clipList: readonly Clip[];
  view: string;
  selectedClipId: string | null;
  cloudSyncJob(clipId: string): { state: string } | null;
  removeFromLocal(ids: readonly string[]): Promise<void>;
  removeClips(ids: readonly string[]): Promise<void>;
  syncToCloud(ids: readonly string[]): Promise<void>;
  snoozeStorageSense(): void;
}

export function clipFacts(host: StorageSenseHost): ClipFacts[] {
  return host.clipList.map((clip) => ({
    id: clip.id,
    sizeBytes: clip.sizeBytes,
    capturedAtMs: clip.capturedAtMs,
    starred: clip.starred,
    local: clip.local,
    backedUp: clip.cloudSaved,
    inUse:
      host.cloudSyncJob(clip.id)?.state === "uploading" ||
      (host.view === "editor" && host.selectedClipId === clip.id),
  }));
}

/** Frees the plan and queues `queue`; answers the bytes that really left
 * this PC (a failed clip is toasted by the store and not counted). */
export async function confirmFreeUp(
  host: StorageSenseHost,
  plan: readonly ClipFacts[],
  queue: readonly ClipFacts[],
): Promise<number> {
  // Fixed first: the plans change as clips disappear.
  const backedUp = plan.filter((c) => c.backedUp).map((c) => c.id);
  const others = plan.filter((c) => !c.backedUp).map((c) => c.id);
  const queued = queue.map((c) => c.id);
  try {
    await host.removeFromLocal(backedUp);
    await host.removeClips(others);
    await host.syncToCloud(queued);
  } finally {
    // Also over the limit still (all starred, say): not asked again at the next save.
    host.snoozeStorageSense();
  }
  const stillLocal = new Set(host.clipList.filter((c) => c.local).map((c) => c.id));
  return plan.filter((c) => !stillLocal.has(c.id)).reduce((n, c) => n + c.sizeBytes, 0);
}
