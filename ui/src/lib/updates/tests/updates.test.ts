import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeShell } from "../../backend/tests/fakeShell";
import { removeFakeShell } from "../../backend/tests/fakeShell";
import { AppStore } from "../../store/app.svelte";
import { held, idleStatus, monitor, nativeShell, settle } from "../../store/tests/fixture";
import { dismissToast, runToastAction, toasts } from "../../toasts/toasts.svelte";

const activeStatus = {
  active: true,
  source_id: monitor.id,
  started_at: "2026-11-03T12:00:00Z",
  mode: "screen",
  buffered_seconds: 4,
};

const UNREACHABLE = "Couldn't reach the updater. Download the latest Torvexd from https://torvexd.app/download.";

describe("in-app update", () => {
  let shell: FakeShell;
  let store: AppStore;
  let recording: boolean;
  let latest: string | null;

  const shown = () => toasts.map((t) => [t.message, t.tone, t.action?.label ?? null]);
  const updateToast = () => toasts.find((t) => t.id === "app-update");
  const serviceCalls = (name: string) => shell.services.filter((c) => c.name === name).length;

  beforeEach(async () => {
    vi.useFakeTimers();
    shell = nativeShell();
    recording = false;
    latest = "0.9.0";
    shell.answers.set("recording_status", () => (recording ? activeStatus : idleStatus));
    shell.answers.set("stop_recording", () => {
      recording = false;
      return idleStatus;
    });
    shell.serviceAnswers.set("updater.check", () => (latest ? { version: latest } : null));
    store = new AppStore();
    await store.initBackend();
  });
  afterEach(() => {
    store.dispose();
    for (const t of [...toasts]) dismissToast(t.id);
    removeFakeShell();
    vi.useRealTimers();
    document.documentElement.className = "";
  });

  it("words the update toast by state and keeps it until dismissed", async () => {
    store.updates.startupCheck();
    await settle();
    expect(shown()).toEqual([["Torvexd 0.9.0 is available.", "info", "Restart & update"]]);
    vi.advanceTimersByTime(60_000);
    expect(updateToast()).toBeDefined();

    recording = true;
    await store.updates.checkForAppUpdate();
    expect(shown()).toEqual([
      ["Torvexd 0.9.0 is available. Update after this recording.", "info", "Update after recording"],
    ]);

    store.updates.updateReadyToRestart = true;
    store.updates.showUpdateToast(false);
    expect(shown()).toEqual([["Torvexd 0.9.0 is installed. Restart to finish.", "info", "Restart to finish"]]);
  });

  it("queues an update chosen while recording, and installs it once the recording stops", async () => {
    store.updates.startupCheck();
    await settle();
    // The recording began after the toast appeared.
    recording = true;
    runToastAction(updateToast()!);
    await settle();
    expect([store.updates.updateQueued, store.view, store.settingsSection]).toEqual([true, "settings", "general"]);
    expect(shown()).toEqual([["Update queued — Torvexd will restart when this recording stops.", "info", null]]);
    expect(serviceCalls("updater.install")).toBe(0);

    await store.stopRecording();
    await settle();
    expect(shown().map((t) => t[0])).toContain("Recording stopped — restarting Torvexd to update.");
    expect(shell.services.filter((c) => c.name !== "updater.check").map((c) => [c.name, c.args])).toEqual([
      ["updater.install", { version: "0.9.0" }],
      ["process.relaunch", {}],
    ]);
    expect(store.updates.updateQueued).toBe(false);
  });

  it("after a failed restart offers the restart, and a later empty check says so", async () => {
    shell.serviceAnswers.set("process.relaunch", () => Promise.reject("relaunch failed: start refused"));
    await store.updates.checkForAppUpdate();
    runToastAction(updateToast()!);
    await settle();
    expect([store.updates.updateReadyToRestart, store.updates.updateInstalling]).toEqual([true, false]);
    expect(shown()).toEqual([
      ["Torvexd 0.9.0 is installed. Restart to finish.", "info", "Restart to finish"],
      ["Update installed. Restart Torvexd from the tray to finish.", "warning", null],
    ]);

    latest = null;
    await store.updates.checkForAppUpdate();
    expect(shown().at(-1)).toEqual(["Update installed. Restart Torvexd to finish.", "info", null]);
    // A check that failed says so, installed package or not.
    shell.serviceAnswers.set("updater.check", () => Promise.reject("connection refused"));
    await store.updates.checkForAppUpdate();
    expect(shown().at(-1)).toEqual([UNREACHABLE, "warning", null]);
    // The restart alone is tried again, without a second download.
    runToastAction(updateToast()!);
    await settle();
    expect([serviceCalls("updater.install"), serviceCalls("process.relaunch")]).toEqual([1, 2]);
  });

  it("raises the gate when the window gains focus after a 426", async () => {
    store.initFrontendLifecycle();
    await settle();
    expect(store.mustUpgrade).toBe(false);
    shell.answers.set("app_upgrade_status", () => ({
      required: true,
      minimumVersion: "0.9.0",
      currentVersion: "0.8.0",
    }));
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect([store.mustUpgrade, store.updates.requiredVersion, store.updates.currentVersion]).toEqual([
      true,
      "0.9.0",
      "0.8.0",
    ]);
    // A failing or null read later changes nothing.
    shell.answers.set("app_upgrade_status", () => Promise.reject("offline"));
    await store.updates.checkUpgradeGate();
    shell.answers.set("app_upgrade_status", () => null);
    await store.updates.checkUpgradeGate();
    expect(store.mustUpgrade).toBe(true);
  });

  it("tells a failed check from no update; the start-up check stays silent", async () => {
    shell.serviceAnswers.set("updater.check", () => Promise.reject("GET /releases/latest.json: connection refused"));
    store.updates.startupCheck();
    await settle();
    expect(shown()).toEqual([]);
    await store.updates.checkForAppUpdate();
    expect(shown()).toEqual([[UNREACHABLE, "warning", null]]);
    // An answer that is not the updater's form is a failure too.
    shell.serviceAnswers.set("updater.check", () => ({ release: "0.9.0" }));
    await store.updates.checkForAppUpdate();
    expect(shown()).toHaveLength(2);

    shell.serviceAnswers.set("updater.check", () => null);
    store.updates.updateQueued = true;
    await store.updates.checkForAppUpdate();
    expect(shown().at(-1)).toEqual(["You're on the latest version of Torvexd.", "success", null]);
    expect(store.updates.updateQueued).toBe(false);
  });

  it("reports a failed install and leaves the update pending", async () => {
    shell.serviceAnswers.set("updater.install", () => Promise.reject("signature does not verify"));
    await store.updates.checkForAppUpdate();
    await store.updates.startUpdate();
    expect(shown().at(-1)).toEqual([
      "Update failed to install. Try again after stopping recordings, or download the latest build from https://torvexd.app/download.",
      "warning",
      null,
    ]);
    expect([store.updates.updateInstalling, store.updates.updateReadyToRestart, store.updates.updateVersion]).toEqual(
      [false, false, "0.9.0"],
    );
  });

  it("runs the update-required screen's action once however often it is pressed", async () => {
    const install = held();
    shell.serviceAnswers.set("updater.install", () => install.promise);
    const first = store.updates.updateNow();
    const second = store.updates.updateNow();
    await settle();
    expect(store.updates.upgradeBusy).toBe(true);
    install.resolve(null);
    await Promise.all([first, second]);
    expect(serviceCalls("updater.install")).toBe(1);
    expect(store.updates.upgradeBusy).toBe(false);

    shell.serviceAnswers.set("updater.check", () => null);
    await store.updates.updateNow();
    expect(shown().at(-1)).toEqual([UNREACHABLE, "warning", null]);
  });
});
