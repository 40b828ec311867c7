// The settings model: the friendlier in-memory form of the native settings,
// its two mappings to and from `AppConfig`, the watcher that notices edits,
// the save queue, and the guard that moves a too-large replay buffer to disk.

import { untrack } from "svelte";
import type { AppConfig } from "../backend/types";
import { surfacedErrorText } from "../errors/recordingError";
import { pushInternalToast } from "../toasts/toasts.svelte";
import { readStored, StoreBase, type StoreOptions, writeStored } from "./base.svelte";
import type { WatermarkCorner } from "./seams.svelte";

export const MAX_CLIP_SECONDS = 900;
/** Encoded replay held in memory above which the buffer moves to disk. */
export const RAM_SOFT_LIMIT_MB = 1536;
const INK_KEY = "torvexd.watermarkInk";

export type Theme = "dark" | "light";
export type Quality = "Performance" | "Balanced" | "High";
export type Encoder = "GPU" | "Compatibility";
export type Codec = "Auto" | "H.264" | "HEVC" | "AV1";
export type StorageMode = "RAM" | "Files";
export type CaptureMethod = "auto" | "wgc" | "dxgi";
export type WatermarkPosition = "top_right" | "top_left" | "bottom_right" | "bottom_left";
export type WatermarkInk = "coral" | "white";

export interface Resolution {
  w: number;
  h: number;
  label: string;
}

export interface AdvancedSettings {
  encoder: Encoder;
  codec: Codec;
  storageMode: StorageMode;
  bitrate: number;
  bitrateAuto: boolean;
  targetFps: number;
  resolution: Resolution;
  bufferSeconds: number;
  hdrPassthrough: boolean;
  captureMethod: CaptureMethod;
}

export interface SettingsState {
  theme: Theme;
  language: string;
  webviewHardwareAcceleration: boolean;
  discordPresence: boolean;
  freeMemoryWhenHidden: boolean;
  quality: Quality;
  clipLength: number;
  autoStartDetectedGames: boolean;
  watermarkEnabled: boolean;
  watermarkPosition: WatermarkPosition;
  watermarkInk: WatermarkInk;
  hotkeyClip: string;
  hotkeyMark: string;
  hotkeyToggle: string;
  localCapGb: number;
  advanced: AdvancedSettings;
}

export interface AppMixRow {
  process_name: string;
  label: string;
  enabled: boolean;
  volume_percent: number;
}

export interface MicrophoneConfig {
  enabled: boolean;
  device_id: string | null;
  volume_percent: number;
  gain_centibels: number;
  noise_suppression_enabled: boolean;
  noise_gate_enabled: boolean;
  noise_gate_threshold_dbfs: number;
  push_to_talk_hotkey: string | null;
}

export interface AudioConfig {
  mode: string;
  target_process_id: number | null;
  include_target_process_tree: boolean;
  include_process_names: string[];
  app_mix: AppMixRow[];
  exclude_process_names: string[];
  system_volume_percent: number;
  target_volume_percent: number;
  microphone: MicrophoneConfig;
  track_layout: string;
}

export interface CloudConfig {
  automaticSync: boolean;
  syncWhileRecording: boolean;
  syncWhileGameRunning: boolean;
  maxRetryAttempts: number;
  backupOnboardingCompleted: boolean;
}

export function defaultSettings(): SettingsState {
  return {
    theme: "dark",
    language: "English",
    webviewHardwareAcceleration: true,
    discordPresence: true,
    freeMemoryWhenHidden: true,
    quality: "Balanced",
    clipLength: 30,
    autoStartDetectedGames: true,
    watermarkEnabled: true,
    watermarkPosition: "top_right",
    watermarkInk: "coral",
    hotkeyClip: "F8",
    hotkeyMark: "F10",
    hotkeyToggle: "Ctrl+Shift+B",
    localCapGb: 250,
    advanced: {
      encoder: "GPU",
      codec: "Auto",
      storageMode: "RAM",
      bitrate: 12,
      bitrateAuto: true,
      targetFps: 60,
      resolution: { w: 1920, h: 1080, label: "1080p" },
      bufferSeconds: 30,
      hdrPassthrough: false,
      captureMethod: "auto",
    },
  };
}

export function defaultMicrophone(): MicrophoneConfig {
  return {
    enabled: false,
    device_id: null,
    volume_percent: 100,
    gain_centibels: 0,
    noise_suppression_enabled: true,
    noise_gate_enabled: true,
    noise_gate_threshold_dbfs: -45,
    push_to_talk_hotkey: null,
  };
}

export function defaultAudioConfig(): AudioConfig {
  return {
    mode: "system",
    target_process_id: null,
    include_target_process_tree: true,
    include_process_names: ["Discord.exe", "ts3client_win64.exe", "TeamSpeak.exe"],
    app_mix: [
      { process_name: "Discord.exe", label: "Discord", enabled: true, volume_percent: 100 },
      {
        process_name: "ts3client_win64.exe",
        label: "TeamSpeak 3",
        enabled: true,
        volume_percent: 100,
      },
      { process_name: "TeamSpeak.exe", label: "TeamSpeak", enabled: true, volume_percent: 100 },
      { process_name: "Spotify.exe", label: "Spotify", enabled: false, volume_percent: 80 },
    ],
    exclude_process_names: [],
    system_volume_percent: 100,
    target_volume_percent: 100,
    microphone: defaultMicrophone(),
    track_layout: "mixed",
  };
}

export function defaultCloudConfig(): CloudConfig {
  return {
    automaticSync: false,
    syncWhileRecording: false,
    syncWhileGameRunning: false,
    maxRetryAttempts: 10,
    backupOnboardingCompleted: false,
  };
}

type Section = Record<string, unknown>;

function section(value: unknown): Section {
  return value !== null && typeof value === "object" && !Array.isArray(value)
    ? (value as Section)
    : {};
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[], fallback: T): T {
  return typeof value === "string" && (allowed as readonly string[]).includes(value)
    ? (value as T)
    : fallback;
}

function text(value: unknown, fallback: string): string {
  return typeof value === "string" && value !== "" ? value : fallback;
}

function flag(value: unknown, fallback: boolean): boolean {
  return typeof value === "boolean" ? value : fallback;
}

function held(value: unknown, low: number, high: number, fallback: number): number {
  const n = typeof value === "number" && Number.isFinite(value) ? value : fallback;
  return Math.min(high, Math.max(low, n));
}

/** The Storage Sense limit: non-finite gives 250, else rounded into 10..10,000. */
export function storageCapGb(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 250;
  return Math.min(10_000, Math.max(10, Math.round(value)));
}

function readAudio(stored: unknown): AudioConfig {
  const defaults = defaultAudioConfig();
  const from = section(stored);
  const list = <T>(value: unknown, fallback: T[]): T[] =>
    Array.isArray(value) ? (value as T[]) : fallback;
  const volume = (value: unknown, fallback: number) =>
    typeof value === "number" && Number.isFinite(value) ? value : fallback;
  const mic = section(from.microphone);
  return {
    ...defaults,
    ...from,
    include_process_names: list(from.include_process_names, defaults.include_process_names),
    app_mix: list(from.app_mix, defaults.app_mix),
    exclude_process_names: list(from.exclude_process_names, defaults.exclude_process_names),
    system_volume_percent: volume(from.system_volume_percent, defaults.system_volume_percent),
    target_volume_percent: volume(from.target_volume_percent, defaults.target_volume_percent),
    track_layout: text(from.track_layout, defaults.track_layout),
    microphone: {
      ...defaults.microphone,
      ...mic,
      volume_percent: volume(mic.volume_percent, defaults.microphone.volume_percent),
    } as MicrophoneConfig,
  } as AudioConfig;
}

export interface ReadConfig {
  settings: Omit<SettingsState, "watermarkInk">;
  audio: AudioConfig;
  cloud: CloudConfig;
}

/** Reads a stored configuration into the model, repairing what is out of range. */
export function readAppConfig(config: AppConfig): ReadConfig {
  const d = defaultSettings();
  const general = section(config.general);
  const recording = section(config.recording);
  const watermark = section(config.watermark);
  const clipLength = held(recording.clipLengthSeconds, 1, MAX_CLIP_SECONDS, d.clipLength);
  const width = held(recording.width, 320, 7680, d.advanced.resolution.w);
  const height = held(recording.height, 240, 4320, d.advanced.resolution.h);
  return {
    audio: readAudio(recording.audio),
    cloud: { ...defaultCloudConfig(), ...section(config.cloud) } as CloudConfig,
    settings: {
      theme: oneOf(general.theme, ["dark", "light"], d.theme),
      language: text(general.language, d.language),
      webviewHardwareAcceleration: flag(
        general.webviewHardwareAcceleration,
        d.webviewHardwareAcceleration,
      ),
      discordPresence: flag(general.discordPresence, d.discordPresence),
      freeMemoryWhenHidden: flag(general.freeMemoryWhenHidden, d.freeMemoryWhenHidden),
      localCapGb: storageCapGb(general.localCapGb),
      quality: oneOf(recording.quality, ["Performance", "Balanced", "High"], d.quality),
      clipLength,
      autoStartDetectedGames: flag(recording.autoStartDetectedGames, d.autoStartDetectedGames),
      watermarkEnabled: flag(watermark.enabled, d.watermarkEnabled),
      watermarkPosition: oneOf(
        watermark.position,
        ["top_right", "top_left", "bottom_right", "bottom_left"],
        d.watermarkPosition,
      ),
      hotkeyClip: text(recording.hotkeyClip, d.hotkeyClip),
      hotkeyMark: text(recording.hotkeyMark, d.hotkeyMark),
      hotkeyToggle: text(recording.hotkeyToggle, d.hotkeyToggle),
      advanced: {
        encoder: oneOf(recording.encoder, ["GPU", "Compatibility"], d.advanced.encoder),
        codec: oneOf(recording.codec, ["Auto", "H.264", "HEVC", "AV1"], d.advanced.codec),
        storageMode: oneOf(recording.storageMode, ["RAM", "Files"], d.advanced.storageMode),
        bitrate: held(recording.bitrateMbps, 1, 200, d.advanced.bitrate),
        bitrateAuto: flag(recording.bitrateAuto, d.advanced.bitrateAuto),
        targetFps: held(recording.targetFps, 1, 360, d.advanced.targetFps),
        resolution: {
          w: width,
          h: height,
          label: text(recording.resolutionLabel, `${height}p`),
        },
        bufferSeconds: clipLength,
        hdrPassthrough: recording.hdrPassthrough === true,
        captureMethod: oneOf(recording.captureMethod, ["auto", "wgc", "dxgi"], "auto"),
      },
    },
  };
}

/** The model written as the `config` of `save_app_config`. */
export function writeAppConfig(
  s: SettingsState,
  audio: AudioConfig,
  cloud: CloudConfig,
): AppConfig {
  const a = s.advanced;
  return {
    general: {
      theme: s.theme,
      language: s.language,
      webviewHardwareAcceleration: s.webviewHardwareAcceleration,
      discordPresence: s.discordPresence,
      freeMemoryWhenHidden: s.freeMemoryWhenHidden,
      localCapGb: s.localCapGb,
    },
    cloud: { ...cloud },
    watermark: { enabled: s.watermarkEnabled, position: s.watermarkPosition },
    recording: {
      quality: s.quality,
      clipLengthSeconds: s.clipLength,
      autoStartDetectedGames: s.autoStartDetectedGames,
      hotkeyClip: s.hotkeyClip,
      hotkeyMark: s.hotkeyMark,
      hotkeyToggle: s.hotkeyToggle,
      encoder: a.encoder,
      codec: a.codec,
      storageMode: a.storageMode,
      bitrateMbps: a.bitrate,
      bitrateAuto: a.bitrateAuto,
      targetFps: a.targetFps,
      width: a.resolution.w,
      height: a.resolution.h,
      resolutionLabel: a.resolution.label,
      bufferSeconds: s.clipLength,
      hdrPassthrough: a.hdrPassthrough,
      captureMethod: a.captureMethod,
      audio,
    },
  };
}

export function watermarkCornerOf(position: string): WatermarkCorner {
  if (position === "top_left") return "tl";
  if (position === "bottom_right") return "br";
  if (position === "bottom_left") return "bl";
  return "tr";
}

export abstract class SettingsStore extends StoreBase {
  settings = $state<SettingsState>(defaultSettings());
  audioConfig = $state<AudioConfig>(defaultAudioConfig());
  cloudConfig = $state<CloudConfig>(defaultCloudConfig());
  configSaving = $state(false);

  private saveRevision = 0;
  private saveChain: Promise<void> = Promise.resolve();
  private watchBaseline: string | null = null;
  private memoryGuardArmed = true;
  protected readonly disposeEffects: () => void;

  constructor(options: StoreOptions = {}) {
    super(options);
    this.settings.watermarkInk = readStored(INK_KEY) === "white" ? "white" : "coral";
    this.disposeEffects = $effect.root(() => {
      $effect(() => this.watchForEdits());
      $effect(() => {
        const estimate = (this.settings.advanced.bitrate * this.settings.clipLength) / 8;
        const mode = this.settings.advanced.storageMode;
        untrack(() => this.guardMemory(estimate, mode));
      });
    });
  }

  /** Ends the watcher and the memory guard (tests create many stores). */
  disposeEffectsForTests(): void {
    this.disposeEffects();
  }

  get configSavePending(): boolean {
    return this.configSaving;
  }

  get watermarkCorner(): WatermarkCorner {
    return watermarkCornerOf(this.settings.watermarkPosition);
  }

  /** Reads a configuration (load, save answer or reload) into the model. */
  applyConfig(config: AppConfig): void {
    const read = readAppConfig(config);
    this.settings = { ...read.settings, watermarkInk: this.settings.watermarkInk };
    this.audioConfig = read.audio;
    this.cloudConfig = read.cloud;
  }

  /** A deep copy of the configuration the model writes now. */
  protected configSnapshot(): AppConfig {
    return JSON.parse(
      JSON.stringify(
        writeAppConfig(
          $state.snapshot(this.settings) as SettingsState,
          $state.snapshot(this.audioConfig) as AudioConfig,
          $state.snapshot(this.cloudConfig) as CloudConfig,
        ),
      ),
    ) as AppConfig;
  }

  setWatermarkInk(ink: WatermarkInk): void {
    this.settings.watermarkInk = ink;
    // Unavailable storage keeps the choice for this page only.
    writeStored(INK_KEY, ink);
  }

  setRecordingStorageMode(mode: StorageMode): void {
    if (mode === "RAM") this.memoryGuardArmed = false;
    this.settings.advanced.storageMode = mode;
  }

  /** Appends a save of the current model to the one chain of saves. */
  enqueueConfigSave(): Promise<void> {
    if (!this.backendReady && !this.backendResolved) return Promise.resolve();
    const revision = ++this.saveRevision;
    const config = this.configSnapshot();
    const run = async () => {
      this.configSaving = true;
      try {
        const backend = await this.resolveBackend();
        const saved = await backend.saveConfig(config);
        // An older answer must never overwrite a newer edit.
        if (revision === this.saveRevision) this.applyConfig(saved);
      } finally {
        if (revision === this.saveRevision) this.configSaving = false;
      }
    };
    const next = this.saveChain.then(run, run);
    // The caller gets the failure; the chain itself only orders saves.
    next.catch(() => {});
    this.saveChain = next;
    return next;
  }

  scheduleConfigSave(): Promise<void> {
    return this.enqueueConfigSave().catch((error: unknown) => this.saveFailed(error));
  }

  /** Saves now; false when the save failed (then `backendError` says why). */
  async persistConfig(fallback = "Could not save settings."): Promise<boolean> {
    try {
      await this.enqueueConfigSave();
      return true;
    } catch (error) {
      this.saveFailed(error, fallback);
      return false;
    }
  }

  /** Resolves once every save requested up to its end has settled. */
  async flushConfigSaves(): Promise<void> {
    let waited: Promise<void> = this.enqueueConfigSave();
    for (;;) {
      await waited;
      if (waited === this.saveChain) return;
      waited = this.saveChain;
    }
  }

  async reloadConfig(): Promise<void> {
    if (!this.backendReady && !this.backendResolved) return;
    try {
      const backend = await this.resolveBackend();
      this.applyConfig(await backend.loadConfig());
    } catch (error) {
      this.backendError = this.surfaced(error, "Could not reload settings.");
    }
  }

  /** The text a failure shows: the mapped sentence, with the current encoder. */
  protected surfaced(error: unknown, fallback: string): string {
    return surfacedErrorText(error, fallback, this.settings.advanced.encoder);
  }

  private saveFailed(error: unknown, fallback = "Could not save settings."): void {
    this.backendError = this.surfaced(error, fallback);
  }

  /** The fields whose change is an edit to save, as one text. */
  watchedText(): string {
    const s = this.settings;
    return JSON.stringify([
      s.theme,
      s.language,
      s.webviewHardwareAcceleration,
      s.discordPresence,
      s.freeMemoryWhenHidden,
      s.localCapGb,
      s.quality,
      s.clipLength,
      s.autoStartDetectedGames,
      s.watermarkEnabled,
      s.watermarkPosition,
      s.hotkeyClip,
      s.hotkeyMark,
      s.hotkeyToggle,
      s.advanced,
      this.audioConfig,
      this.cloudConfig,
    ]);
  }

  private watchForEdits(): void {
    if (!this.backendReady) {
      this.watchBaseline = null;
      return;
    }
    const current = this.watchedText();
    untrack(() => {
      // The first text after readiness is what was loaded, not an edit.
      if (this.watchBaseline !== null && current !== this.watchBaseline) {
        void this.scheduleConfigSave();
      }
      this.watchBaseline = current;
    });
  }

  private guardMemory(estimateMb: number, mode: StorageMode): void {
    if (estimateMb <= RAM_SOFT_LIMIT_MB) {
      this.memoryGuardArmed = true;
      return;
    }
    if (mode !== "RAM" || !this.memoryGuardArmed) return;
    this.settings.advanced.storageMode = "Files";
    const gb = (estimateMb / 1024).toFixed(1);
    pushInternalToast({
      tone: "warning",
      message: `Long clips at this quality would hold ~${gb} GB in RAM, so we moved the buffer to disk to keep things light.`,
      action: { label: "Keep in RAM", run: () => this.setRecordingStorageMode("RAM") },
    });
  }
}
