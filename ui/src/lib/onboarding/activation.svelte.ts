// Getting-started progress: real data where it exists (the recorder, the
// library, share links), and per-account flags in local storage for the few
// facts data cannot tell. The window can be destroyed while hidden in the
// tray, so nothing here lives only in memory.

import { readStored, writeStored } from "../store/base.svelte";

export const FIRST_LAUNCH_KEY = "torvexd.device.firstLaunchAt";
export const SETUP_NOTICE_KEY = "torvexd.device.setupNoticeClosed";
export const ACTIVATION_PREFIX = "torvexd.activation.";

export interface ActivationFlags {
  recorded: boolean;
  shared: boolean;
  sharedHere: boolean;
  doneAck: boolean;
  dismissed: boolean;
  returning: boolean;
}

export type FlagName = keyof ActivationFlags;
const FLAG_NAMES: FlagName[] = ["recorded", "shared", "sharedHere", "doneAck", "dismissed", "returning"];

export const NO_FLAGS: ActivationFlags = {
  recorded: false,
  shared: false,
  sharedHere: false,
  doneAck: false,
  dismissed: false,
  returning: false,
};

/** What the rules read of a clip. */
export interface ActivationClip {
  capturedAtMs: number;
  local: boolean;
  cloudSaved: boolean;
  shareUrl: string | null;
  shareCount: number;
  views: number;
}

export interface ActivationView {
  clipped: boolean;
  recorded: boolean;
  shared: boolean;
  complete: boolean;
  justShared: boolean;
  returning: boolean;
  showChecklist: boolean;
  showFirstClipPanel: boolean;
  showDeviceSetup: boolean;
  /** Steps done of three. */
  done: number;
}

export function activationKey(accountId: string | null | undefined): string {
  return ACTIVATION_PREFIX + (accountId || "anon");
}

/** Stored flags; missing, non-JSON or odd values read as false. */
export function parseFlags(raw: string | null): ActivationFlags {
  let parsed: unknown = null;
  try {
    parsed = raw === null ? null : JSON.parse(raw);
  } catch {
    parsed = null;
  }
  const flags = { ...NO_FLAGS };
  if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
    for (const name of FLAG_NAMES) flags[name] = (parsed as Record<string, unknown>)[name] === true;
  }
  return flags;
}

/** This device's first launch; stamped now when unreadable. */
export function firstLaunchAt(nowMs: number): number {
  const raw = readStored(FIRST_LAUNCH_KEY);
  const stored = raw === null || raw.trim() === "" ? Number.NaN : Number(raw);
  if (Number.isFinite(stored) && stored > 0) return stored;
  writeStored(FIRST_LAUNCH_KEY, String(nowMs));
  return nowMs;
}

/** Clips from before this device, or restored ones while nothing was recorded here. */
export function returningLibrary(
  clips: readonly ActivationClip[],
  flags: ActivationFlags,
  recording: boolean,
  firstLaunchMs: number,
): boolean {
  if (clips.some((c) => c.capturedAtMs > 0 && c.capturedAtMs < firstLaunchMs)) return true;
  const recordedHere = flags.recorded || recording;
  return !recordedHere && clips.some((c) => c.cloudSaved && !c.local);
}

export function activationView(
  flags: ActivationFlags,
  clips: readonly ActivationClip[],
  recording: boolean,
  returningNow: boolean,
  noticeClosed: boolean,
): ActivationView {
  const returning = flags.returning || returningNow;
  const clipped = clips.length > 0;
  const recorded = returning || flags.recorded || recording || clipped;
  const shared =
    returning || flags.shared || clips.some((c) => !!c.shareUrl || c.shareCount > 0 || c.views > 0);
  const complete = recorded && clipped && shared;
  const justShared = flags.sharedHere && !flags.doneAck;
  return {
    clipped,
    recorded,
    shared,
    complete,
    justShared,
    returning,
    showChecklist: !complete && !flags.dismissed && !returning,
    showFirstClipPanel: clipped && !flags.dismissed && !returning && (!shared || justShared),
    showDeviceSetup:
      !noticeClosed && returning && !recording && !flags.recorded && !clips.some((c) => c.local),
    done: Number(recorded) + Number(clipped) + Number(shared),
  };
}

/** Flags cached per key and written back merged with what is stored. */
export class ActivationFlagsCache {
  #cache = $state<Record<string, ActivationFlags>>({});

  read(key: string): ActivationFlags {
    const cached = this.#cache[key];
    if (cached) return cached;
    return parseFlags(readStored(key));
  }

  /** Loads a key into the cache (outside a derivation). */
  load(key: string): ActivationFlags {
    const flags = this.#cache[key] ?? parseFlags(readStored(key));
    this.#cache[key] ??= flags;
    return flags;
  }

  /** Sets flags; false when storage refused (then they show again next launch). */
  set(key: string, change: Partial<ActivationFlags>): boolean {
    const current = this.load(key);
    if (FLAG_NAMES.every((n) => change[n] === undefined || change[n] === current[n])) return true;
    // Flags only ever turn on, so another window's writes are kept.
    const stored = parseFlags(readStored(key));
    const merged = { ...NO_FLAGS };
    for (const n of FLAG_NAMES) merged[n] = stored[n] || current[n] || change[n] === true;
    this.#cache[key] = merged;
    return writeStored(key, JSON.stringify(merged));
  }

  forget(): void {
    this.#cache = {};
  }
}

export function setupNoticeClosed(): boolean {
  return readStored(SETUP_NOTICE_KEY) === "1";
}
