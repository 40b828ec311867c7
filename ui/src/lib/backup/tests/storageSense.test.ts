import { afterEach, describe, expect, it } from "vitest";
import type { FakeShell } from "../../backend/tests/fakeShell";
import { removeFakeShell } from "../../backend/tests/fakeShell";
import { AppStore } from "../../store/app.svelte";
import { clipRecord, nativeShell, settle } from "../../store/tests/fixture";
import { toasts } from "../../toasts/toasts.svelte";
import { type ClipFacts, clipFacts, cloudQueue, confirmFreeUp, planFreeUp } from "../storageSense";
import * as T from "../texts";

const GB = 1024 ** 3;
const CAP = 10 * GB;

/** Four 4 GB local clips, oldest first: c1 (oldest) … c4. */
function four(over: Partial<Record<string, Partial<ClipFacts>>> = {}): ClipFacts[] {
  return ["c1", "c2", "c3", "c4"].map((id, i) => ({
    id,
    sizeBytes: 4 * GB,
    capturedAtMs: 1_000 * (i + 1),
    starred: false,
    local: true,
    backedUp: false,
    inUse: false,
    ...over[id],
  }));
}

const ids = (clips: ClipFacts[]) => clips.map((c) => c.id);

describe("the freeing plan", () => {
  it("takes the oldest candidates until the total is under the limit", () => {
    const cases: {
      name: string;
      clips: ClipFacts[];
      backedUpOnly: boolean;
      taken: string[];
      underCap: boolean;
    }[] = [
      { name: "oldest starred", clips: four({ c1: { starred: true } }), backedUpOnly: false, taken: ["c2", "c3"], underCap: true },
      {
        name: "uploading skipped",
        clips: four({ c1: { starred: true }, c2: { inUse: true } }),
        backedUpOnly: false,
        taken: ["c3", "c4"],
        underCap: true,
      },
      {
        name: "all starred",
        clips: four({ c1: { starred: true }, c2: { starred: true }, c3: { starred: true }, c4: { starred: true } }),
        backedUpOnly: false,
        taken: [],
        underCap: false,
      },
      {
        name: "cloud plan, one backed up",
        clips: four({ c3: { backedUp: true } }),
        backedUpOnly: true,
        taken: ["c3"],
        underCap: false,
      },
      { name: "cloud-only clips count for nothing", clips: four({ c1: { local: false }, c2: { local: false } }), backedUpOnly: false, taken: [], underCap: true },
      { name: "captured out of order", clips: four({ c4: { capturedAtMs: 1 } }), backedUpOnly: false, taken: ["c4", "c1"], underCap: true },
    ];
    for (const c of cases) {
      const plan = planFreeUp(c.clips, CAP, c.backedUpOnly);
      expect([ids(plan.clips), plan.underCap], c.name).toEqual([c.taken, c.underCap]);
      expect(plan.bytes, c.name).toBe(c.taken.length * 4 * GB);
    }
  });

  it("queues the free-up plan's others only when the cloud plan falls short", () => {
    const clips = four({ c3: { backedUp: true } });
    const free = planFreeUp(clips, CAP, false);
    expect(ids(cloudQueue(free, planFreeUp(clips, CAP, true)))).toEqual(["c1", "c2"]);
    const enough = four({ c1: { backedUp: true }, c2: { backedUp: true } });
    expect(cloudQueue(planFreeUp(enough, CAP, false), planFreeUp(enough, CAP, true))).toEqual([]);
  });

  it("words the dialog in singular and plural", () => {
    expect([T.senseHeading(16 * GB), T.senseText(CAP)]).toEqual([
      "Your clips are using 16.0 GB",
      "That's past the 10.0 GB you set for this PC. Nothing is removed until you pick what happens.",
    ]);
    expect([T.freeUpText(1, 4 * GB), T.freeUpText(2, 8 * GB)]).toEqual([
      "Remove your oldest clip (4.0 GB). Starred clips are never touched, and you'll see the list first.",
      "Remove your 2 oldest clips (8.0 GB). Starred clips are never touched, and you'll see the list first.",
    ]);
    expect([T.planCount(1), T.planCount(3), T.removeClips(1), T.removeClips(2)]).toEqual([
      "1 clip",
      "3 clips",
      "Remove 1 clip",
      "Remove 2 clips",
    ]);
    expect([T.notBackedUpWarning(1), T.notBackedUpWarning(2)]).toEqual([
      "1 of these isn't backed up and will be deleted for good.",
      "2 of these aren't backed up and will be deleted for good.",
    ]);
    expect([T.queueNote(1), T.queueNote(2)]).toEqual([
      "1 older clip isn't backed up yet. We'll queue it for backup and offer to free it next time.",
      "2 older clips aren't backed up yet. We'll queue them for backup and offer to free them next time.",
    ]);
    expect([T.freedToast(8 * GB, 0), T.freedToast(4 * GB, 1), T.freedToast(4 * GB, 2)]).toEqual([
      "Freed 8.0 GB on this PC.",
      "Freed 4.0 GB. Backing up 1 more clip. We'll offer to free those next time.",
      "Freed 4.0 GB. Backing up 2 more clips. We'll offer to free those next time.",
    ]);
  });

  it("words the backup prompt for new and returning accounts", () => {
    expect([T.backupText(false, 0), T.backupText(false, 1), T.backupText(false, 3)]).toEqual([
      "Automatic backup copies every clip you save to the cloud, in the background.",
      "Automatic backup copies the 1 clip already on this PC to the cloud, then every new one as you save it.",
      "Automatic backup copies the 3 clips already on this PC to the cloud, then every new one as you save it.",
    ]);
    expect([T.backupText(true, 0), T.backupText(true, 1), T.backupText(true, 2)]).toEqual([
      "Backup is set per PC. Turn it on to copy every new clip you save here to your cloud library.",
      "Backup is set per PC. Turn it on to copy the 1 clip on this PC, then every new clip you save here to your cloud library.",
      "Backup is set per PC. Turn it on to copy the 2 clips on this PC, then every new clip you save here to your cloud library.",
    ]);
    expect([T.backupHeading(true), T.backupHeading(false)]).toEqual(["Back up clips from this PC?", "Back up your clips?"]);
  });
});

describe("confirming a plan against the store", () => {
  let shell: FakeShell;
  let store: AppStore;
  afterEach(() => {
    store.dispose();
    removeFakeShell();
    localStorage.clear();
    toasts.splice(0);
  });

  async function signedInWith(records: object[]) {
    shell = nativeShell();
    shell.answers.set("auth_session", () => ({ id: "u1", email: "a@b.c", bytes_used: 0, created_at: "2026-01-01T00:00:00Z" }));
    shell.answers.set("list_clips", () => records);
    store = new AppStore({ captureFrame: async () => null });
    await store.bootstrap();
    await settle();
  }

  const record = (id: string, day: number, over: Record<string, unknown> = {}) =>
    clipRecord(id, { size_bytes: 4 * GB, created_at: `2026-11-0${day}T12:00:00Z`, ...over });

  it("frees the backed-up copy, deletes the others, queues the rest, and snoozes even when a delete fails", async () => {
    await signedInWith([
      record("d", 4),
      record("c", 3),
      record("b", 2, { cloud_state: "synced" }),
      record("a", 1),
    ]);
    shell.answers.set("cloud_remove_local_copy", (args) => record((args as { id: string }).id, 2, { cloud_state: "synced", local_path: null }));
    shell.answers.set("delete_clip", (args) => ((args as { id: string }).id === "c" ? Promise.reject("disk busy") : null));
    shell.answers.set("cloud_sync_enqueue_clip", () => ({ enabled: true, running: true, jobs: [] }));
    const order: string[] = [];
    const invoke = shell.invoke.bind(shell);
    shell.invoke = (name, args) => {
      if (["cloud_remove_local_copy", "delete_clip", "cloud_sync_enqueue_clip"].includes(name)) order.push(name);
      return invoke(name, args);
    };
    const facts = clipFacts(store);
    const plan = planFreeUp(facts, CAP, false);
    expect(ids(plan.clips)).toEqual(["a", "b"]);
    const freed = await confirmFreeUp(store, [...plan.clips, facts.find((c) => c.id === "c")!], [facts[0]!]);
    expect(order).toEqual(["cloud_remove_local_copy", "delete_clip", "delete_clip", "cloud_sync_enqueue_clip"]);
    expect(store.clipList.map((c) => [c.id, c.local])).toEqual([
      ["d", true],
      ["c", true],
      ["b", false],
    ]);
    // What really left this PC: a and b, not the failed c.
    expect(freed).toBe(8 * GB);
    expect(toasts.filter((t) => t.tone === "warning")).toHaveLength(1);
    expect(JSON.parse(localStorage.getItem("torvex.storageSense.snooze")!).usedBytes).toBe(8 * GB);
  });

  it("never picks the clip open in the editor or an uploading one", async () => {
    await signedInWith([record("c", 3), record("b", 2), record("a", 1)]);
    store.selectedClipId = "a";
    store.view = "editor";
    store.syncJobs.set("b", { clipId: "b", state: "uploading" } as never);
    expect(clipFacts(store).map((c) => [c.id, c.inUse])).toEqual([
      ["c", false],
      ["b", true],
      ["a", true],
    ]);
  });
});
