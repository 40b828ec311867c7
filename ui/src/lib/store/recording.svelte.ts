// Recording control: the native recorder is the authority. Every snapshot
// asked for carries a revision that a pushed status event outranks; the
// interface's own starts, stops and restarts run one at a time. Also the
// capture sources, installed games, microphones and the native events.

import type {
  AudioInputDevice,
  BackendCaptureSource,
  CapabilityReport,
  CloudSyncStatus,
  InstalledGame,
  MicLevel,
  RecordingStatus,
  SavedClip,
  StartRecordingRequest,
} from "../backend/types";
import { isShellRuntime, listenEvent } from "../backend/shell";
import { backendError, thumbHue } from "../errors/recordingError";
import { errorDetail, logToFile } from "../logging/log";
import { pickOpenPath } from "../platform/platform";
import { pushInternalToast } from "../toasts/toasts.svelte";
import { type CaptureKind, type CaptureSource, libraryLog, type StoreOptions } from "./base.svelte";
import { type Clip, clipFromSaved, LibraryStore } from "./clips.svelte";
import type { Codec } from "./settings.svelte";

export type CaptureMode = "window" | "screen" | "synthetic";
export type SourcesResult = { ok: true } | { ok: false; error: unknown };

const START_FALLBACK =
  "Could not start recording. Pick another source, or check Settings → Advanced.";

const PLACEHOLDER_SOURCE: CaptureSource = {
  id: "",
  kind: "window",
  name: "No capture source",
  subtitle: "",
  recognized: false,
  thumbHue: 0,
  reasons: [],
};

export function captureSourceFrom(s: BackendCaptureSource): CaptureSource {
  const source: CaptureSource = {
    id: s.id,
    kind: s.kind as CaptureKind,
    name: s.name,
    subtitle: s.subtitle,
    recognized: s.recognized === true,
    thumbHue: thumbHue(s.id),
    reasons: Array.isArray(s.reasons) ? s.reasons : [],
  };
  if (s.process_id != null) source.processId = s.process_id;
  if (s.process_name != null) source.processName = s.process_name;
  if (s.executable_path != null) source.executablePath = s.executable_path;
  if (s.confidence != null) source.confidence = s.confidence;
  return source;
}

function modeOfKind(kind: CaptureKind): CaptureMode {
  if (kind === "monitor") return "screen";
  return kind === "synthetic" ? "synthetic" : "window";
}

const DIAGNOSTIC_KEYS = [
  "source_width",
  "source_height",
  "texture_width",
  "texture_height",
  "output_width",
  "output_height",
  "downscale_active",
  "wgc_padding_active",
  "downscale_path",
  "encoder",
  "avoids_3d_shader_path",
];
const CONFIG_KEYS = [
  "target_fps",
  "resolution.width",
  "resolution.height",
  "bitrate_mbps",
  "buffer_seconds",
  "encoder",
  "codec",
  "storage_mode",
  "capture_method",
];

function joinedKey(record: unknown, keys: readonly string[]): string {
  if (record == null || typeof record !== "object") return "";
  return keys
    .map((path) => {
      let value: unknown = record;
      for (const part of path.split(".")) value = (value as Record<string, unknown> | null)?.[part];
      return value == null ? "" : String(value);
    })
    .join("|");
}

function statusKey(s: RecordingStatus): string {
  return JSON.stringify([
    s.active,
    s.source_id ?? null,
    s.started_at ?? null,
    s.mode ?? null,
    s.buffered_seconds ?? 0,
    joinedKey(s.capture_diagnostics, DIAGNOSTIC_KEYS),
    joinedKey(s.active_config, CONFIG_KEYS),
  ]);
}

const CODEC_ARG: Record<Codec, string> = { Auto: "auto", "H.264": "h264", HEVC: "hevc", AV1: "av1" };

export abstract class RecordingStore extends LibraryStore {
  capability = $state.raw<CapabilityReport | null>(null);
  status = $state.raw<RecordingStatus | null>(null);
  recordingBufferedSeconds = $state(0);
  sources = $state.raw<CaptureSource[]>([]);
  installedGames = $state.raw<InstalledGame[]>([]);
  customGameBusy = $state(false);
  selectedSourceId = $state("");
  captureMode = $state<CaptureMode>("window");
  pendingTransitions = $state(0);
  /** Why the last start nobody was watching (auto-record, the toggle key)
   * failed; the rail says so until a recording runs. */
  startFailure = $state.raw<{ game: string | null; message: string } | null>(null);
  microphones = $state.raw<AudioInputDevice[]>([]);
  #recording = $state(false);
  private statusRevision = 0;
  private transitionChain: Promise<unknown> = Promise.resolve();
  private nativeEvents: Promise<void> | null = null;

  constructor(options: StoreOptions = {}) {
    super(options);
  }

  protected abstract applySyncSnapshot(status: CloudSyncStatus): void;
  protected abstract generateThumbnail(clip: Clip, force?: boolean): Promise<void>;
  protected abstract raiseStorageSenseIfDue(): void;

  get recording(): boolean {
    return this.#recording;
  }
  set recording(on: boolean) {
    this.#recording = on;
    if (on) this.startFailure = null;
    this.syncRecordingClass();
  }

  /** Continuous motion makes the compositor work while a game is captured. */
  protected syncRecordingClass(): void {
    if (typeof document === "undefined") return;
    document.documentElement.classList.toggle("torvex-recording", this.#recording);
  }

  get captureSource(): CaptureSource {
    return (
      this.sources.find((s) => s.id === this.selectedSourceId) ??
      this.sources[0] ??
      PLACEHOLDER_SOURCE
    );
  }
  get detectedGames(): CaptureSource[] {
    return this.sources.filter((s) => s.kind === "game" && s.recognized);
  }
  get hasCaptureSources(): boolean {
    return this.sources.length > 0;
  }
  get clipReady(): boolean {
    return this.recording;
  }
  get recordingTransitionPending(): boolean {
    return this.pendingTransitions > 0;
  }

  protected findSource(id: string): CaptureSource | undefined {
    return this.sources.find((s) => s.id === id);
  }

  protected applySources(list: readonly BackendCaptureSource[]): void {
    this.sources = list.map(captureSourceFrom);
    if (this.sources.length === 0) {
      this.selectedSourceId = "";
      return;
    }
    const selected = this.sources.find((s) => s.id === this.selectedSourceId);
    const source = selected ?? this.sources[0]!;
    this.selectedSourceId = source.id;
    this.captureMode = modeOfKind(source.kind);
  }

  /** A new snapshot request: its answer counts only while no newer one came. */
  protected beginStatusRequest(): number {
    return ++this.statusRevision;
  }

  protected applyStatusIfCurrent(revision: number, status: RecordingStatus, fromRefresh = false) {
    if (revision === this.statusRevision) this.applyStatus(status, fromRefresh);
  }

  /** A pushed status outranks every snapshot still in flight. */
  protected applyStatusEvent(status: RecordingStatus): void {
    this.statusRevision++;
    this.applyStatus(status);
  }

  private applyStatus(status: RecordingStatus, fromRefresh = false): void {
    if (this.status && statusKey(this.status) === statusKey(status)) {
      this.syncRecordingClass();
      return;
    }
    const wasRecording = this.recording;
    this.status = status;
    this.recording = status.active;
    this.recordingBufferedSeconds = status.buffered_seconds ?? 0;
    if (status.source_id) {
      this.selectedSourceId = status.source_id;
      // An automatic recording may have begun on a game the list has not
      // seen; a refresh never asks again for its own answer.
      if (!fromRefresh && !this.findSource(status.source_id)) void this.refreshCaptureSources();
    }
    if (status.mode) {
      this.captureMode =
        status.mode === "screen" || status.mode === "synthetic" ? status.mode : "window";
    }
    if (wasRecording && !status.active) this.updates.recordingStopped();
  }

  /** Runs after every earlier transition settled, failed ones included. */
  protected transition<T>(work: () => Promise<T>): Promise<T> {
    this.pendingTransitions++;
    const run = () =>
      work().finally(() => {
        this.pendingTransitions--;
      });
    const next = this.transitionChain.then(run, run);
    this.transitionChain = next.catch(() => {});
    return next;
  }

  private surface(error: unknown, fallback: string): never {
    return backendError(
      error,
      (message) => (this.backendError = message),
      fallback,
      this.settings.advanced.encoder,
    );
  }

  startRecording(): Promise<void> {
    return this.transition(() => this.runStart());
  }

  stopRecording(): Promise<void> {
    return this.transition(() => this.runStop());
  }

  applyRecordingSettings(): Promise<void> {
    return this.transition(async () => {
      if (!this.recording) return this.runStart();
      this.backendError = null;
      try {
        await this.flushConfigSaves();
      } catch (error) {
        this.surface(error, "Could not apply recording settings.");
      }
      await this.runStop();
      await this.runStart();
    });
  }

  private checkCanStart(): void {
    if (this.recording) throw new Error("recording is already active");
    if (!this.selectedSourceId) throw new Error("No capture sources are available yet.");
  }

  /** Refuses an encoder or codec choice the machine cannot record. */
  protected checkEncoderChoice(): void {
    const { encoder, codec } = this.settings.advanced;
    const label = encoder === "Compatibility" ? "Compatibility" : "GPU recommended";
    const report = this.capability;
    const list = report?.hardware_encoders ?? [];
    const adapter = !report
      ? undefined
      : encoder === "Compatibility"
        ? list.find((e) => e.preference === "media_foundation")
        : (list.find((e) => e.available && e.preference === "nvenc") ??
          list.find((e) => e.preference === "media_foundation"));
    if (adapter && !adapter.available) {
      throw new Error(`${label} is not available on this machine yet.`);
    }
    const arg = CODEC_ARG[codec];
    let supported: boolean;
    if (arg === "auto" || arg === "h264") supported = true;
    else if (arg === "av1") supported = false; // the clip muxer takes H.264 and HEVC only
    else if (adapter) {
      const codecs = (adapter.supported_codecs ?? []).map((c) => c.toLowerCase());
      supported = adapter.available && (codecs.length === 0 || codecs.includes(arg));
    } else supported = !report && arg === "hevc";
    if (!supported) throw new Error(`${label} does not currently support ${codec} in Torvexd.`);
  }

  /** The `start_recording` request of the current settings. */
  protected startRequest(): StartRecordingRequest {
    const a = this.settings.advanced;
    const audio = this.audioConfig;
    const mic = audio.microphone;
    const request: StartRecordingRequest = {
      sourceId: this.selectedSourceId,
      targetFps: a.targetFps,
      bitrateMbps: a.bitrate,
      bufferSeconds: this.settings.clipLength,
      width: a.resolution.w,
      height: a.resolution.h,
      encoder: a.encoder === "Compatibility" ? "media_foundation" : "auto",
      bitrateAuto: a.bitrateAuto,
      codec: CODEC_ARG[a.codec],
      segmentSeconds: 1,
      storageMode: a.storageMode === "Files" ? "disk" : "ram",
      audioMode: audio.mode,
      audioIncludeTargetProcessTree: audio.include_target_process_tree,
      audioIncludeProcessNames: [...audio.include_process_names],
      audioAppMix: audio.app_mix.map((row) => ({ ...row })),
      audioExcludeProcessNames: [...audio.exclude_process_names],
      audioSystemVolumePercent: audio.system_volume_percent,
      audioTargetVolumePercent: audio.target_volume_percent,
      microphoneEnabled: mic.enabled,
      microphoneVolumePercent: mic.volume_percent,
      microphoneGainCentibels: mic.gain_centibels,
      microphoneNoiseSuppressionEnabled: mic.noise_suppression_enabled,
      microphoneNoiseGateEnabled: mic.noise_gate_enabled,
      microphoneNoiseGateThresholdDbfs: mic.noise_gate_threshold_dbfs,
      audioTrackLayout: audio.track_layout,
    };
    if (audio.target_process_id != null) request.audioTargetProcessId = audio.target_process_id;
    if (mic.device_id != null) request.microphoneDeviceId = mic.device_id;
    if (mic.push_to_talk_hotkey != null) {
      request.microphonePushToTalkHotkey = mic.push_to_talk_hotkey;
    }
    return request;
  }

  private async runStart(): Promise<void> {
    try {
      this.backendError = null;
      const backend = await this.resolveBackend();
      const refreshed = await this.refreshCaptureSources();
      if (!refreshed.ok) throw refreshed.error;
      this.checkCanStart();
      this.checkEncoderChoice();
      await this.flushConfigSaves();
      // An automatic start or a hotkey may have won meanwhile.
      this.checkCanStart();
      const revision = this.beginStatusRequest();
      const status = await backend.startRecording(this.startRequest());
      this.applyStatusIfCurrent(revision, status);
    } catch (error) {
      this.surface(error, START_FALLBACK);
    }
  }

  private async runStop(): Promise<void> {
    try {
      this.backendError = null;
      const backend = await this.resolveBackend();
      const revision = this.beginStatusRequest();
      const status = await backend.stopRecording();
      this.applyStatusIfCurrent(revision, status);
      this.updates.afterStopRecording();
    } catch (error) {
      this.surface(error, "Could not stop recording.");
    }
  }

  async refreshCaptureSources(): Promise<SourcesResult> {
    const revision = this.beginStatusRequest();
    try {
      const backend = await this.resolveBackend();
      const [sources, games, status] = await Promise.all([
        backend.listSources(),
        backend.listInstalledGames(),
        backend.status(),
      ]);
      this.installedGames = games;
      this.applySources(sources);
      this.applyStatusIfCurrent(revision, status, true);
      return { ok: true };
    } catch (error) {
      this.backendError = this.surfaced(error, "Could not refresh capture sources.");
      return { ok: false, error };
    }
  }

  /** The capture sources read now, leaving the selection alone. */
  async readCaptureSources(): Promise<CaptureSource[]> {
    const backend = await this.resolveBackend();
    return (await backend.listSources()).map(captureSourceFrom);
  }

  async refreshRecordingStatus(options: { preserveError?: boolean } = {}): Promise<void> {
    if (!this.backend) return;
    const revision = this.beginStatusRequest();
    try {
      this.applyStatusIfCurrent(revision, await this.backend.status());
    } catch (error) {
      if (options.preserveError) return;
      this.backendError = this.surfaced(error, "Could not refresh recording status.");
    }
  }

  /** The recorder's state read now, for an update step; on a failure the
   * last known state stands. */
  async freshRecordingState(): Promise<boolean> {
    if (!isShellRuntime()) return this.recording;
    const revision = this.beginStatusRequest();
    try {
      const backend = await this.resolveBackend();
      this.applyStatusIfCurrent(revision, await backend.status());
    } catch (error) {
      libraryLog("warn", `recording state re-read failed: ${errorDetail(error)}`);
    }
    return this.recording;
  }

  /** Saves the last `clipLength` seconds and shows the clip first. */
  async saveLastClip(): Promise<Clip> {
    this.backendError = null;
    try {
      const backend = await this.resolveBackend();
      const saved = await backend.saveClip({ clipSeconds: this.settings.clipLength });
      return this.showSavedClip(saved);
    } catch (error) {
      return this.surface(error, "Could not save that clip yet.");
    }
  }

  private showSavedClip(saved: SavedClip): Clip {
    const clip = clipFromSaved(saved, this.sourceLookup, Date.now());
    this.putFirst(clip);
    // A clip being watched or edited (an export may be running on it) stays
    // on screen; the new clip is announced instead of taking its place.
    if (this.view === "editor" || this.view === "inspector") {
      pushInternalToast({ tone: "success", message: `Saved “${clip.title}” to your library.` });
    } else {
      this.selectedClipId = clip.id;
    }
    void this.generateThumbnail(clip);
    return clip;
  }

  pickSource(id: string): void {
    if (this.recording || this.recordingTransitionPending) return;
    const source = this.findSource(id);
    if (!source) return;
    this.selectedSourceId = id;
    this.captureMode = modeOfKind(source.kind);
  }

  runningGameForInstalled(game: InstalledGame): CaptureSource | undefined {
    const install = (game.installPath ?? "").toLowerCase();
    return this.detectedGames.find(
      (s) =>
        s.name === game.name ||
        (install !== "" && (s.executablePath ?? "").toLowerCase().startsWith(install)),
    );
  }

  /** Null when added (or nothing was picked); else why not, for the screen
   * where the person asked, not the recording controls. */
  async addCustomGame(): Promise<string | null> {
    if (this.customGameBusy) return null;
    this.customGameBusy = true;
    try {
      const path = await pickOpenPath(
        [{ name: "Programs", extensions: ["exe"] }],
        "Select a game or app",
      );
      if (!path) return null;
      const backend = await this.resolveBackend();
      this.installedGames = await backend.addCustomGame(path);
      return null;
    } catch (error) {
      return this.surfaced(error, "Could not add that game.");
    } finally {
      this.customGameBusy = false;
    }
  }

  async removeCustomGame(path: string): Promise<void> {
    try {
      const backend = await this.resolveBackend();
      this.installedGames = await backend.removeCustomGame(path);
    } catch (error) {
      this.backendError = this.surfaced(error, "Could not remove that game.");
    }
  }

  async refreshMicrophones(): Promise<void> {
    try {
      const backend = await this.resolveBackend();
      this.microphones = await backend.listMicrophones();
    } catch {
      // The picker falls back to the Windows default.
    }
  }

  async startMicTest(deviceId: string | null, noiseSuppressionEnabled: boolean): Promise<void> {
    try {
      const backend = await this.resolveBackend();
      await backend.startMicMonitor(deviceId, noiseSuppressionEnabled);
    } catch (error) {
      logToFile("warn", `start_mic_monitor failed: ${errorDetail(error)}`, "recording");
    }
  }

  async stopMicTest(): Promise<void> {
    try {
      const backend = await this.resolveBackend();
      await backend.stopMicMonitor();
    } catch (error) {
      logToFile("warn", `stop_mic_monitor failed: ${errorDetail(error)}`, "recording");
    }
  }

  /** Subscribes to the level meter; the answer unsubscribes. */
  onMicLevel(callback: (level: MicLevel) => void): () => void {
    let stopped = false;
    let stop: (() => void) | null = null;
    void this.resolveBackend()
      .then((backend) => backend.onMicLevel(callback))
      .then(
        (unsubscribe) => {
          if (stopped) unsubscribe();
          else stop = unsubscribe;
        },
        () => {},
      );
    return () => {
      stopped = true;
      stop?.();
    };
  }

  /** The native events, registered once per page in the desktop runtime. A
   * failed registration is not kept: the next caller tries again. */
  protected registerNativeEvents(): Promise<void> {
    if (!isShellRuntime()) return Promise.resolve();
    this.nativeEvents ??= this.listenNativeEvents().catch((error: unknown) => {
      this.nativeEvents = null;
      throw error;
    });
    return this.nativeEvents;
  }

  private async listenNativeEvents(): Promise<void> {
    type Message = { message?: string };
    const settled = await Promise.allSettled([
      listenEvent("installed-games://updated", () => {
        void this.resolveBackend()
          .then((b) => b.listInstalledGames())
          .then((games) => (this.installedGames = games))
          .catch(() => {});
      }),
      listenEvent<CloudSyncStatus>("cloud-sync://status", (s) => this.applySyncSnapshot(s)),
      listenEvent<SavedClip>("torvex://clip-saved", (saved) => {
        this.showSavedClip(saved);
        this.raiseStorageSenseIfDue();
      }),
      listenEvent<Message>("torvex://clip-save-failed", (p) => {
        this.backendError = this.surfaced(p?.message ?? "", "Could not save that clip yet.");
      }),
      listenEvent<RecordingStatus>("torvex://recording-status", (s) => this.applyStatusEvent(s)),
      listenEvent<Message>("torvex://recording-toggle-failed", (p) => {
        this.backendError = this.surfaced(p?.message ?? "", "Could not toggle recording.");
        if (!this.recording) this.startFailure = { game: null, message: this.backendError };
      }),
      listenEvent<{ error?: string; game?: string }>("torvex://recording-error", (p) => {
        this.backendError = this.surfaced(p?.error ?? "", "Could not start recording.");
        this.startFailure = { game: p?.game || null, message: this.backendError };
      }),
      listenEvent<{ game?: string }>("torvex://needs-admin", (p) => {
        const game = p?.game ? p.game : "This game";
        pushInternalToast({
          tone: "warning",
          message: `${game} runs as admin. Turn on Hotkeys in admin games in Settings › Hotkeys.`,
          action: { label: "Open Settings", run: () => this.openSettings("hotkeys") },
        });
      }),
    ]);
    const failed = settled.find((s) => s.status === "rejected");
    if (!failed) return;
    // The listeners that did register go, so a retry does not double them.
    for (const s of settled) if (s.status === "fulfilled") s.value();
    throw failed.reason;
  }
}
