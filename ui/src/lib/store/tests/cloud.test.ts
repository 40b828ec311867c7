import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeShell } from "../../backend/tests/fakeShell";
import { removeFakeShell } from "../../backend/tests/fakeShell";
import { toasts } from "../../toasts/toasts.svelte";
import { CloudStore, SNOOZE_MS } from "../cloud.svelte";
import { clipRecord, nativeShell, settle, syncStatus } from "./fixture";

class Cloud extends CloudStore {
  protected startThumbnailWork() {}
  protected fetchCloudThumbnailUrls() {}
  protected refreshCloudThumbnailUrl() {}
  protected async generateThumbnail() {}
  snapshot(status: object) {
    this.applySyncSnapshot(status as never);
  }
  prompt() {
    this.raiseBackupPromptIfDue();
  }
  sense() {
    this.raiseStorageSenseIfDue();
  }
  subscribe() {
    return this.subscribeStorageMove();
  }
  unmark(id: string) {
    this.updateClip(id, { cloudSaved: false });
  }
}

const user = { id: "u1", email: "a@b.c", bytes_used: 0, created_at: "2026-01-01T00:00:00Z" };
const job = (clipId: string, state: string, bytesUploaded = 0) => ({
  clipId,
  state,
  reason: "new",
  attempts: 0,
  bytesTotal: 100,
  bytesUploaded,
  startedAtMs: 1,
  createdAtMs: 1,
  updatedAtMs: 1,
  nextAttemptAtMs: null,
  lastError: null,
});

describe("cloud backup", () => {
  let shell: FakeShell;
  let store: Cloud;
  beforeEach(async () => {
    shell = nativeShell();
    shell.answers.set("list_clips", () => [clipRecord("a"), clipRecord("b"), clipRecord("c")]);
    shell.answers.set("auth_me", () => ({ ...user, bytes_used: 5 }));
    store = new Cloud();
    await store.hydrateLibrary();
  });
  afterEach(() => {
    store.disposeEffectsForTests();
    removeFakeShell();
    toasts.splice(0);
    localStorage.clear();
  });

  it("replaces only the changed job on a progress snapshot, and no clip", () => {
    store.snapshot(syncStatus({ jobs: [job("a", "uploading", 10), job("b", "queued")] }));
    const [a, b] = [store.cloudSyncJob("a"), store.cloudSyncJob("b")];
    const list = store.clipList;
    expect(list.filter((c) => c.cloudSyncing).map((c) => c.id)).toEqual(["a", "b"]);

    store.snapshot(syncStatus({ jobs: [job("a", "uploading", 20), job("b", "queued")] }));
    expect(store.cloudSyncJob("b")).toBe(b);
    expect(store.cloudSyncJob("a")).not.toBe(a);
    expect(store.cloudSyncJob("a")?.bytesUploaded).toBe(20);
    expect(store.clipList).toBe(list);

    store.snapshot(syncStatus({ jobs: [job("b", "queued")] }));
    expect(store.cloudSyncJob("a")).toBeNull();
  });

  it("marks a completed clip once; a repeated completion marks nothing", async () => {
    store.user = user;
    store.snapshot(syncStatus({ lastCompletedClipId: "a" }));
    expect(store.clipList.find((c) => c.id === "a")?.cloudSaved).toBe(true);
    await settle();
    expect(store.user?.bytes_used).toBe(5);

    store.unmark("a");
    store.snapshot(syncStatus({ lastCompletedClipId: "a" }));
    expect(store.clipList.find((c) => c.id === "a")?.cloudSaved).toBe(false);
    expect(shell.named("auth_me")).toHaveLength(1);
  });

  it("queues each clip once, and un-marks one the worker refused", async () => {
    store.user = user;
    shell.answers.set("cloud_sync_enqueue_clip", (args) => {
      const id = (args as { id: string }).id;
      if (id === "c") throw "queue file is read-only";
      return syncStatus({ jobs: [job(id, "queued")] });
    });
    await store.syncToCloud(["a", "a", "c"]);
    expect(shell.named("cloud_sync_enqueue_clip").map((c) => (c.args as { id: string }).id)).toEqual(["a", "c"]);
    expect(store.clipList.find((c) => c.id === "c")?.cloudSyncing).toBe(false);
    expect(toasts.map((t) => t.message)).toEqual(["Could not queue that clip for cloud backup."]);
  });

  it("raises the backup prompt only after the configuration loaded, and never after Not now", async () => {
    store.user = user;
    store.prompt();
    expect(store.showBackupOnboarding).toBe(false);

    store.applyConfig({ cloud: { backupOnboardingCompleted: false } });
    store.backendReady = true;
    await settle();
    store.prompt();
    expect(store.showBackupOnboarding).toBe(true);

    let saved: unknown = null;
    shell.answers.set("save_app_config", (args) => (saved = (args as { config: unknown }).config));
    await store.dismissBackupOnboarding();
    expect(store.showBackupOnboarding).toBe(false);
    expect(store.cloudConfig.automaticSync).toBe(false);

    // A restart reads what was saved.
    const next = new Cloud();
    next.user = user;
    next.applyConfig(saved as never);
    next.backendReady = true;
    next.prompt();
    expect(next.showBackupOnboarding).toBe(false);
    next.disposeEffectsForTests();
  });
});

describe("Storage Sense trigger", () => {
  let store: Cloud;
  const GiB = 1024 ** 3;
  beforeEach(() => {
    nativeShell();
    store = new Cloud();
    store.settings.localCapGb = 10;
  });
  afterEach(() => {
    store.disposeEffectsForTests();
    removeFakeShell();
    localStorage.clear();
  });

  async function withUsage(bytes: number) {
    const shell = nativeShell();
    shell.answers.set("list_clips", () => [clipRecord("a", { size_bytes: bytes })]);
    await store.hydrateLibrary();
  }

  const day = 86_400_000;
  const cases: { name: string; used: number; snooze: string | null; want: boolean }[] = [
    { name: "under the cap", used: 9 * GiB, snooze: null, want: false },
    { name: "over, never snoozed", used: 11 * GiB, snooze: null, want: true },
    { name: "1.05 times the snooze within a week", used: 11.55 * GiB, snooze: JSON.stringify({ usedBytes: 11 * GiB, atMs: Date.now() - day }), want: false },
    { name: "1.1 times the snooze", used: 12.1 * GiB, snooze: JSON.stringify({ usedBytes: 11 * GiB, atMs: Date.now() - day }), want: true },
    { name: "a week after the snooze", used: 11 * GiB, snooze: JSON.stringify({ usedBytes: 11 * GiB, atMs: Date.now() - SNOOZE_MS }), want: true },
    { name: "an unreadable snooze", used: 11 * GiB, snooze: "{not json", want: true },
  ];
  it.each(cases)("$name", async ({ used, snooze, want }) => {
    if (snooze !== null) localStorage.setItem("torvex.storageSense.snooze", snooze);
    await withUsage(used);
    store.sense();
    expect(store.showStorageSense).toBe(want);
  });

  it("counts an unavailable storage as never snoozed", async () => {
    localStorage.setItem("torvex.storageSense.snooze", JSON.stringify({ usedBytes: 11 * GiB, atMs: Date.now() }));
    const getItem = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("storage disabled");
    });
    await withUsage(11 * GiB);
    store.sense();
    expect(store.showStorageSense).toBe(true);
    getItem.mockRestore();
  });

  it("snoozes at the current usage and waits for the backup prompt", async () => {
    await withUsage(11 * GiB);
    store.showBackupOnboarding = true;
    store.sense();
    expect(store.showStorageSense).toBe(false);
    store.showBackupOnboarding = false;
    store.sense();
    store.snoozeStorageSense();
    expect(JSON.parse(localStorage.getItem("torvex.storageSense.snooze")!).usedBytes).toBe(11 * GiB);
    store.sense();
    expect(store.showStorageSense).toBe(false);
  });
});

describe("storage moves", () => {
  let shell: FakeShell;
  let store: Cloud;
  beforeEach(async () => {
    shell = nativeShell();
    store = new Cloud();
    await store.subscribe();
  });
  afterEach(() => {
    store.disposeEffectsForTests();
    removeFakeShell();
    toasts.splice(0);
  });

  it("reports the end of a move and reloads the locations and the library", async () => {
    const done = { active: false, done: true, total: 4, currentTitle: null, destinationId: "d", lastError: null };
    const cases = [
      { completed: 3, failed: 1, want: ["Moved 3 clips; 1 couldn't be moved and stayed put.", "warning"] },
      { completed: 1, failed: 0, want: ["Moved 1 clip to the new location.", "success"] },
    ];
    for (const c of cases) {
      toasts.splice(0);
      const before = shell.named("list_clips").length;
      shell.emit("storage-move-progress", { ...done, completed: c.completed, failed: c.failed });
      await settle();
      expect(toasts.map((t) => [t.message, t.tone])).toEqual([c.want]);
      expect(shell.named("list_clips").length).toBe(before + 1);
    }
    expect(shell.named("list_storage_locations")).toHaveLength(2);
  });

  it("shows the native refusal of a folder that cannot be added, else the fallback", async () => {
    shell.serviceAnswers.set("dialog.pick_folder", () => "/proc/1");
    const cases = [
      { thrown: "That folder can't be created or written to.", want: "That folder can't be created or written to." },
      { thrown: "", want: "Could not add that folder." },
    ];
    for (const c of cases) {
      toasts.splice(0);
      shell.answers.set("add_storage_location", () => {
        throw c.thrown;
      });
      expect(await store.addStorageLocation()).toBeNull();
      expect(toasts.map((t) => [t.message, t.tone])).toEqual([[c.want, "warning"]]);
    }
  });
});
