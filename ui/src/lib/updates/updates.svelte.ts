// The optional in-app update and the forced-update gate. The interface never
// restarts by itself and never while a recording runs: a surprise restart
// would lose the replay.

import { account } from "../account/account";
import { isShellRuntime } from "../backend/shell";
import { errorDetail, logToFile } from "../logging/log";
import { dismissToast, pushInternalToast, pushToast } from "../toasts/toasts.svelte";
import { checkForUpdate, DOWNLOAD_URL, type PendingUpdate } from "./updater";

export const UPDATE_TOAST_ID = "app-update";

const INSTALLED_USE_TRAY = "Update installed. Restart Torvexd from the tray to finish.";
const UNREACHABLE = `Couldn't reach the updater. Download the latest Torvexd from ${DOWNLOAD_URL}.`;
const INSTALL_FAILED =
  "Update failed to install. Try again after stopping recordings, or download the latest build from " +
  `${DOWNLOAD_URL}.`;

/** What the gate needs of the rest of the store. */
export interface UpdateHost {
  readonly recording: boolean;
  /** Re-reads the recorder; the last known state when that fails. */
  freshRecordingState(): Promise<boolean>;
  openSettings(section: string): void;
}

const noHost: UpdateHost = {
  recording: false,
  freshRecordingState: () => Promise.resolve(false),
  openSettings: () => {},
};

function logUpdate(message: string, error: unknown): void {
  logToFile("warn", `torvex updater: ${message}: ${errorDetail(error)}`, "updater");
}

export class UpdateGate {
  mustUpgrade = $state(false);
  requiredVersion = $state<string | null>(null);
  currentVersion = $state<string | null>(null);
  pendingUpdate = $state.raw<PendingUpdate | null>(null);
  updateInstalling = $state(false);
  updateQueued = $state(false);
  updateReadyToRestart = $state(false);
  /** The update-required screen's run is in progress. */
  upgradeBusy = $state(false);

  private host: UpdateHost = noHost;

  bind(host: UpdateHost): void {
    this.host = host;
  }

  get updateAvailable(): boolean {
    return this.pendingUpdate !== null || this.updateReadyToRestart;
  }

  get updateVersion(): string | null {
    return this.pendingUpdate?.version ?? null;
  }

  /** Reads `app_upgrade_status`; a null answer or a failure changes nothing. */
  async checkUpgradeGate(): Promise<void> {
    if (!isShellRuntime()) return;
    try {
      const status = await account.upgradeStatus();
      if (!status) return;
      this.currentVersion = status.currentVersion;
      if (status.required) {
        this.requiredVersion = status.minimumVersion;
        this.mustUpgrade = true;
      }
    } catch {
      // A gate hiccup never blocks the interface.
    }
  }

  recheckUpgrade(): Promise<void> {
    return this.checkUpgradeGate();
  }

  /** The silent check at start-up: a failure is only logged. */
  startupCheck(): void {
    void (async () => {
      const result = await checkForUpdate();
      if (!result.ok || !result.update) return;
      this.pendingUpdate = result.update;
      this.showUpdateToast(await this.host.freshRecordingState());
    })();
  }

  /** "Check for updates". */
  async checkForAppUpdate(): Promise<void> {
    const result = await checkForUpdate();
    // A failure is not "no update": it never reads as being current.
    if (!result.ok) {
      pushInternalToast({ message: UNREACHABLE, tone: "warning" });
      return;
    }
    const found = result.update;
    if (!found && this.updateReadyToRestart) {
      pushInternalToast({ message: "Update installed. Restart Torvexd to finish.", tone: "info" });
      return;
    }
    this.pendingUpdate = found;
    if (!found) {
      this.updateQueued = false;
      pushInternalToast({ message: "You're on the latest version of Torvexd.", tone: "success" });
      return;
    }
    this.showUpdateToast(await this.host.freshRecordingState());
  }

  showUpdateToast(recording: boolean): void {
    const version = this.updateVersion ?? "";
    const [message, label] = this.updateReadyToRestart
      ? [`Torvexd ${version} is installed. Restart to finish.`, "Restart to finish"]
      : recording
        ? [`Torvexd ${version} is available. Update after this recording.`, "Update after recording"]
        : [`Torvexd ${version} is available.`, "Restart & update"];
    pushToast({
      id: UPDATE_TOAST_ID,
      message,
      tone: "info",
      action: { label, run: () => void this.startUpdate() },
      durationMs: 0,
    });
  }

  private queueForAfterRecording(): void {
    this.updateQueued = true;
    dismissToast(UPDATE_TOAST_ID);
    this.host.openSettings("general");
    pushInternalToast({
      message: "Update queued — Torvexd will restart when this recording stops.",
      tone: "info",
    });
  }

  /** The one entry point for acting on an update (toast, settings card). */
  async startUpdate(): Promise<void> {
    if (this.updateInstalling) return;
    const update = this.pendingUpdate;
    if (!update && !this.updateReadyToRestart) return;
    if (await this.host.freshRecordingState()) return this.queueForAfterRecording();
    if (this.updateReadyToRestart && update) {
      this.updateInstalling = true;
      try {
        await update.relaunch();
      } catch (error) {
        this.relaunchFailed(error);
      }
      return;
    }
    if (update) await this.install(update);
  }

  private relaunchFailed(error: unknown): void {
    logUpdate("relaunch failed", error);
    this.updateInstalling = false;
    this.showUpdateToast(false);
    pushInternalToast({ message: INSTALLED_USE_TRAY, tone: "warning" });
  }

  private async install(update: PendingUpdate): Promise<void> {
    if (this.updateInstalling) return;
    this.pendingUpdate = update;
    if (await this.host.freshRecordingState()) return this.queueForAfterRecording();
    // Another run may have started while the recorder answered.
    if (this.updateInstalling) return;
    this.updateInstalling = true;
    this.updateQueued = false;
    if (!this.updateReadyToRestart) {
      try {
        await update.download();
      } catch (error) {
        logUpdate("install failed", error);
        this.updateInstalling = false;
        pushInternalToast({ message: INSTALL_FAILED, tone: "warning" });
        return;
      }
      this.updateReadyToRestart = true;
    }
    try {
      await update.relaunch();
    } catch (error) {
      this.relaunchFailed(error);
    }
  }

  cancelQueuedUpdate(): void {
    this.updateQueued = false;
    this.showUpdateToast(this.host.recording);
  }

  /** A recording stopped: an update queued for that moment runs now. */
  recordingStopped(): void {
    const update = this.pendingUpdate;
    if (!this.updateQueued || this.updateInstalling || !update) return;
    pushInternalToast({ message: "Recording stopped — restarting Torvexd to update.", tone: "info" });
    void this.install(update);
  }

  /** After the user stopped a recording: a pending update's toast again. */
  afterStopRecording(): void {
    if (this.pendingUpdate && !this.updateInstalling && !this.updateQueued) this.showUpdateToast(false);
  }

  /** The update-required screen's "Update and restart". */
  async updateNow(): Promise<void> {
    if (this.upgradeBusy) return;
    this.upgradeBusy = true;
    try {
      const result = await checkForUpdate();
      if (result.ok && result.update) await this.install(result.update);
      else pushInternalToast({ message: UNREACHABLE, tone: "warning" });
    } finally {
      this.upgradeBusy = false;
    }
  }
}
