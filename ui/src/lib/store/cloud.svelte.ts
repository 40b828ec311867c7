// Cloud backup and storage: the sync worker's snapshot folded cheaply into
// the clip list, the backup actions, the one-time backup prompt, the Storage
// Sense trigger, storage locations and the background move between them.

import { SvelteMap } from "svelte/reactivity";
import { account } from "../account/account";
import type {
  CloudSyncJob,
  CloudSyncStatus,
  StorageLocation,
  StorageMoveProgress,
} from "../backend/types";
import { mapRecordingError, surfacedErrorText } from "../errors/recordingError";
import { errorDetail, logToFile } from "../logging/log";
import { pickFolder } from "../platform/platform";
import { pushInternalToast } from "../toasts/toasts.svelte";
import { libraryLog, readStored, type StoreOptions, writeStored } from "./base.svelte";
import { RecordingStore } from "./recording.svelte";

const SNOOZE_KEY = "torvex.storageSense.snooze";
/** Ask again once usage grew by a tenth (compared as 10 × used ≥ 11 ×
 * snoozed, so 1.1 × exactly counts), or after a week. */
export const SNOOZE_MS = 604_800_000;

const JOB_FIELDS = [
  "state",
  "reason",
  "attempts",
  "bytesTotal",
  "bytesUploaded",
  "startedAtMs",
  "createdAtMs",
  "updatedAtMs",
  "nextAttemptAtMs",
  "lastError",
] as const satisfies readonly (keyof CloudSyncJob)[];

export interface BackupChoice {
  automaticSync: boolean;
  syncWhileGameRunning: boolean;
  syncWhileRecording: boolean;
}

interface Snooze {
  usedBytes: number;
  atMs: number;
}

function readSnooze(): Snooze | null {
  const raw = readStored(SNOOZE_KEY);
  if (raw === null) return null;
  try {
    const value = JSON.parse(raw) as Partial<Snooze> | null;
    const ok = (n: unknown) => typeof n === "number" && Number.isFinite(n);
    return value && ok(value.usedBytes) && ok(value.atMs) ? (value as Snooze) : null;
  } catch {
    return null;
  }
}

export abstract class CloudStore extends RecordingStore {
  cloudSync = $state.raw<CloudSyncStatus | null>(null);
  /** Tiles look up their own job instead of scanning the snapshot. */
  readonly syncJobs = new SvelteMap<string, CloudSyncJob>();
  showBackupOnboarding = $state(false);
  showStorageSense = $state(false);
  storageLocations = $state.raw<StorageLocation[]>([]);
  storageMove = $state.raw<StorageMoveProgress | null>(null);
  private moveSubscription: Promise<void> | null = null;

  constructor(options: StoreOptions = {}) {
    super(options);
  }

  cloudSyncJob(clipId: string): CloudSyncJob | null {
    return this.syncJobs.get(clipId) ?? null;
  }

  get unsyncedLocalCount(): number {
    return this.clipList.filter((c) => c.local && !c.cloudSaved).length;
  }

  get localCapBytes(): number {
    return this.settings.localCapGb * 1024 ** 3;
  }

  get activeStorageLocation(): StorageLocation | null {
    return this.storageLocations.find((l) => l.isActive) ?? null;
  }

  get clipsOutsideActiveLocation(): number {
    return this.storageLocations.filter((l) => !l.isActive).reduce((n, l) => n + l.clipCount, 0);
  }

  get storageMoveActive(): boolean {
    return this.storageMove?.active === true;
  }

  protected applySyncSnapshot(status: CloudSyncStatus): void {
    const previous = this.cloudSync?.lastCompletedClipId ?? null;
    this.cloudSync = status;
    const present = new Set<string>();
    const active = new Set<string>();
    for (const job of status.jobs ?? []) {
      present.add(job.clipId);
      if (job.state === "queued" || job.state === "uploading") active.add(job.clipId);
      const known = this.syncJobs.get(job.clipId);
      if (!known || JOB_FIELDS.some((k) => known[k] !== job[k])) this.syncJobs.set(job.clipId, job);
    }
    for (const id of [...this.syncJobs.keys()]) {
      if (!present.has(id)) this.syncJobs.delete(id);
    }
    const last = status.lastCompletedClipId ?? null;
    const completed = last !== null && last !== previous ? last : null;
    let changed = false;
    const next = this.clipList.map((clip) => {
      const cloudSyncing = active.has(clip.id);
      const cloudSaved = clip.id === completed ? true : clip.cloudSaved;
      if (cloudSyncing === clip.cloudSyncing && cloudSaved === clip.cloudSaved) return clip;
      changed = true;
      return { ...clip, cloudSyncing, cloudSaved };
    });
    if (changed) this.clipList = next;
    if (completed !== null) void this.afterUploadCompleted();
  }

  private async afterUploadCompleted(): Promise<void> {
    try {
      // The cloud byte total moved with the upload.
      const user = await account.me();
      if (user) this.user = user;
    } catch {
      // The old total stays until the next read.
    }
    this.raiseBackupPromptIfDue();
  }

  /** The only upload entry point, so no clip is uploaded twice. */
  async syncToCloud(ids: readonly string[]): Promise<void> {
    if (!this.user) return;
    for (const id of ids) {
      const clip = this.clipById(id);
      if (!clip || clip.cloudSaved || clip.cloudSyncing) continue;
      this.updateClip(id, { cloudSyncing: true });
      try {
        const backend = await this.resolveBackend();
        this.applySyncSnapshot(await backend.enqueueCloudSync(id));
      } catch (error) {
        this.updateClip(id, { cloudSyncing: false });
        pushInternalToast({
          tone: "warning",
          message: mapRecordingError(
            error,
            "Could not queue that clip for cloud backup.",
            this.settings.advanced.encoder,
          ),
        });
      }
    }
  }

  async syncAllNow(): Promise<void> {
    if (!this.user) return;
    await this.syncCommand((b) => b.enqueueAllCloudSync(), "Could not start backing up your clips.");
  }

  async retryFailedSync(): Promise<void> {
    await this.syncCommand((b) => b.retryFailedCloudSync(), "Could not retry failed uploads.");
  }

  private async syncCommand(
    call: (b: Awaited<ReturnType<CloudStore["resolveBackend"]>>) => Promise<CloudSyncStatus>,
    fallback: string,
  ): Promise<void> {
    try {
      this.applySyncSnapshot(await call(await this.resolveBackend()));
    } catch (error) {
      this.backendError = this.surfaced(error, fallback);
    }
  }

  /** Only once the persisted flag was loaded, so the default cannot flash it. */
  protected raiseBackupPromptIfDue(): void {
    if (this.showBackupOnboarding || !this.backendReady || !this.user) return;
    if (!this.cloudConfig.backupOnboardingCompleted) this.showBackupOnboarding = true;
  }

  async completeBackupOnboarding(choice: BackupChoice): Promise<void> {
    this.cloudConfig.automaticSync = choice.automaticSync;
    this.cloudConfig.syncWhileGameRunning = choice.syncWhileGameRunning;
    this.cloudConfig.syncWhileRecording = choice.syncWhileRecording;
    this.cloudConfig.backupOnboardingCompleted = true;
    this.showBackupOnboarding = false;
    await this.persistBackupChoice();
    if (!choice.automaticSync) return;
    try {
      // The worker's start-up scan then queues every clip not backed up.
      const backend = await this.resolveBackend();
      this.applySyncSnapshot(await backend.wakeCloudSync());
    } catch (error) {
      logToFile("warn", `cloud_sync_wake failed: ${errorDetail(error)}`, "cloud");
    }
  }

  async dismissBackupOnboarding(): Promise<void> {
    this.cloudConfig.backupOnboardingCompleted = true;
    this.showBackupOnboarding = false;
    await this.persistBackupChoice();
  }

  // The worker and save_clip read these flags from the settings file.
  private async persistBackupChoice(): Promise<void> {
    if (!this.backendReady && !this.backendResolved) return;
    try {
      await this.flushConfigSaves();
    } catch (error) {
      this.backendError = this.surfaced(error, "Could not save your backup choice.");
    }
  }

  protected raiseStorageSenseIfDue(): void {
    if (this.showBackupOnboarding || this.showStorageSense) return;
    const used = this.localUsedBytes();
    if (used <= this.localCapBytes) return;
    const snooze = readSnooze();
    if (
      !snooze ||
      used * 10 >= snooze.usedBytes * 11 ||
      Date.now() - snooze.atMs >= SNOOZE_MS
    ) {
      this.showStorageSense = true;
    }
  }

  private localUsedBytes(): number {
    return this.clipList.filter((c) => c.local).reduce((n, c) => n + c.sizeBytes, 0);
  }

  /** A storage failure only means the dialog may ask again next launch. */
  snoozeStorageSense(): void {
    this.showStorageSense = false;
    writeStored(SNOOZE_KEY, JSON.stringify({ usedBytes: this.localUsedBytes(), atMs: Date.now() }));
  }

  async refreshStorageLocations(): Promise<void> {
    try {
      const backend = await this.resolveBackend();
      this.storageLocations = await backend.listStorageLocations();
      libraryLog("info", `storage locations loaded: ${this.storageLocations.length}`);
    } catch (error) {
      libraryLog("warn", `could not load storage locations: ${errorDetail(error)}`);
    }
  }

  /** Started once by the back-end initialisation. */
  protected subscribeStorageMove(): Promise<void> {
    this.moveSubscription ??= (async () => {
      const backend = await this.resolveBackend();
      try {
        this.storageMove = await backend.storageMoveStatus();
      } catch {
        // The next progress event fills it.
      }
      await backend.onStorageMoveProgress((progress) => this.onStorageMoveProgress(progress));
    })().catch((error: unknown) => {
      this.moveSubscription = null;
      libraryLog("warn", `storage move subscription failed: ${errorDetail(error)}`);
    });
    return this.moveSubscription;
  }

  private onStorageMoveProgress(progress: StorageMoveProgress): void {
    this.storageMove = progress;
    if (!progress.done || progress.active) return;
    void this.refreshStorageLocations();
    void this.hydrateLibrary();
    if (!(progress.total > 0)) return;
    const n = progress.completed;
    const clips = n === 1 ? "clip" : "clips";
    if (progress.failed > 0) {
      pushInternalToast({
        tone: "warning",
        message: `Moved ${n} ${clips}; ${progress.failed} couldn't be moved and stayed put.`,
      });
    } else {
      pushInternalToast({ tone: "success", message: `Moved ${n} ${clips} to the new location.` });
    }
  }

  // The storage commands answer with sentences written for the user
  // ("That folder can't be created or written to."): show them.
  private storageToast(error: unknown, fallback: string): void {
    pushInternalToast({
      tone: "warning",
      message: surfacedErrorText(error, fallback, this.settings.advanced.encoder),
    });
  }

  async addStorageLocation(): Promise<StorageLocation | null> {
    try {
      const path = await pickFolder("Choose a folder for your clips");
      if (!path) return null;
      const before = new Set(this.storageLocations.map((l) => l.id));
      const backend = await this.resolveBackend();
      this.storageLocations = await backend.addStorageLocation(path);
      return this.storageLocations.find((l) => !before.has(l.id)) ?? null;
    } catch (error) {
      this.storageToast(error, "Could not add that folder.");
      return null;
    }
  }

  async removeStorageLocation(id: string): Promise<void> {
    try {
      const backend = await this.resolveBackend();
      this.storageLocations = await backend.removeStorageLocation(id);
    } catch (error) {
      this.storageToast(error, "Could not remove that location.");
    }
  }

  /** Answers how many clips stay in other locations (for the offer to move). */
  async setActiveStorageLocation(id: string): Promise<number> {
    try {
      const backend = await this.resolveBackend();
      this.storageLocations = await backend.setActiveStorageLocation(id);
      return this.clipsOutsideActiveLocation;
    } catch (error) {
      this.storageToast(error, "Could not switch the active location.");
      return 0;
    }
  }

  async moveClipToLocation(clipId: string, locationId: string): Promise<void> {
    try {
      const backend = await this.resolveBackend();
      this.replaceClip(this.clipOf(await backend.moveClipToLocation(clipId, locationId)));
      await this.refreshStorageLocations();
    } catch (error) {
      this.storageToast(error, "Could not move that clip.");
    }
  }

  async startStorageMove(locationId: string, clipIds?: string[]): Promise<void> {
    try {
      const backend = await this.resolveBackend();
      this.storageMove = await backend.startStorageMove(locationId, clipIds);
    } catch (error) {
      this.storageToast(error, "Could not start moving clips.");
    }
  }
}
