// The fields every part of the store reads (the back end, the signed-in user,
// the shared clock, the view) and the services it is built with.

import type { CloudUser } from "../account/account";
import { getRecordingBackend } from "../backend/index";
import type { RecordingBackend } from "../backend/types";
import { logToFile, type LogLevel } from "../logging/log";
import { UpdateGate } from "../updates/updates.svelte";
import { type ExportRenderer, webRenderer } from "./seams.svelte";

export type View = "library" | "inspector" | "editor" | "settings";

export type CaptureKind = "game" | "window" | "monitor" | "synthetic";

/** A capture source as the interface holds it. */
export interface CaptureSource {
  id: string;
  kind: CaptureKind;
  name: string;
  subtitle: string;
  recognized: boolean;
  thumbHue: number;
  processId?: number;
  processName?: string;
  executablePath?: string;
  confidence?: number;
  reasons: string[];
}

/** Two JPEG copies of a clip's first frame, as base64 without "data:". */
export interface CapturedFrame {
  full: string;
  small: string;
}

/** Decodes the first frame of the file behind `assetAddress`. */
export type FrameCapture = (assetAddress: string) => Promise<CapturedFrame | null>;

export interface StoreOptions {
  renderer?: ExportRenderer;
  updates?: UpdateGate;
  /** Replaces the video-element capture (tests; the page uses the default). */
  captureFrame?: FrameCapture;
  /** Replaces the fetch of asset addresses. */
  fetch?: typeof fetch;
}

/** Local storage, or null where the page may not use it. */
export function pageStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** Reads a local-storage value; an unavailable or throwing storage is null. */
export function readStored(key: string): string | null {
  try {
    return pageStorage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes a local-storage value; false when the storage refused it. */
export function writeStored(key: string, value: string): boolean {
  try {
    const storage = pageStorage();
    if (!storage) return false;
    storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

/** Console and log file, context "library": counts only, never titles. */
export function libraryLog(level: LogLevel, message: string): void {
  const line = `Torvexd: ${message}`;
  if (level === "error") console.error(line);
  else if (level === "warn") console.warn(line);
  else console.info(line);
  logToFile(level, message, "library");
}

export abstract class StoreBase {
  backendReady = $state(false);
  backendLoading = $state(false);
  backendError = $state<string | null>(null);
  libraryError = $state<string | null>(null);
  user = $state<CloudUser | null>(null);
  now = $state(Date.now());
  view = $state<View>("library");
  settingsSection = $state<string>("recording");
  frontendVisible = $state(typeof document === "undefined" ? true : !document.hidden);

  protected backend: RecordingBackend | null = null;
  protected readonly renderer: ExportRenderer;
  readonly updates: UpdateGate;
  protected readonly options: StoreOptions;

  constructor(options: StoreOptions = {}) {
    this.options = options;
    this.renderer = options.renderer ?? webRenderer;
    this.updates = options.updates ?? new UpdateGate();
  }

  /** The backend bridge, resolved once and kept. */
  protected async resolveBackend(): Promise<RecordingBackend> {
    this.backend ??= await getRecordingBackend();
    return this.backend;
  }

  get backendResolved(): boolean {
    return this.backend !== null;
  }

  openSettings(section: string): void {
    this.settingsSection = section;
    this.view = "settings";
  }
}
