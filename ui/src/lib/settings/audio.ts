// The rules of the Audio section: modes, application rows, the summary of
// what the next clips hold, meters and the gate calibration.

import type { CaptureSource } from "../store/base.svelte";
import { type AppMixRow, type AudioConfig, defaultAudioConfig } from "../store/settings.svelte";
import { AUDIO_TEXT as T } from "./audioTexts";
import { heldNumber } from "./video";

export const GAME_ONLY = "target_process_tree";
export const GAME_AND_APPS = "target_process_tree_plus_apps";
export const EVERYTHING = "system";
/** The native side's limit of application rows. */
export const MAX_APP_MIX_ROWS = 16;
/** The native side puts these back into every saved list. */
export const BUILTIN_APPS: readonly string[] = ["discord.exe", "ts3client_win64.exe", "teamspeak.exe"];
export const METER_FLOOR_DB = -60;
export const NO_SIGNAL_DB = -100;
export const CALIBRATION_MS = 2500;
const CALIBRATION_PERCENTILE = 0.9;
const CALIBRATION_HEADROOM_DB = 12;
// Below -55 the gate would leave noise removal running all the time on
// ordinary microphones.
export const GATE_CALIBRATION_RANGE = [-55, -25] as const;

export const isBuiltinApp = (processName: string) => BUILTIN_APPS.includes(processName.toLowerCase());

export const isGameMode = (mode: string) => mode === GAME_ONLY || mode === GAME_AND_APPS;

export const heldVolume = (value: unknown, current: number) => heldNumber(value, 0, 200, current);

/** The rows that are on with a volume above 0: what the recorder adds. */
export function includedProcessNames(rows: readonly AppMixRow[]): string[] {
  return rows.filter((r) => r.enabled && r.volume_percent > 0).map((r) => r.process_name);
}

export function recomputeIncluded(audio: AudioConfig): void {
  audio.include_process_names = includedProcessNames(audio.app_mix);
}

export function chooseMode(audio: AudioConfig, mode: string): void {
  audio.mode = mode;
  if (mode === GAME_AND_APPS && audio.app_mix.length === 0) audio.app_mix = defaultAudioConfig().app_mix;
  if (mode !== GAME_ONLY) audio.track_layout = "mixed";
  recomputeIncluded(audio);
}

export interface AppCandidate {
  processName: string;
  label: string;
  title: string;
}

const EXE = /\.exe$/i;

/** Open windows' programs that could be added: one per executable, none
 * already listed, not unreadable ("unknown.exe") and not this program. */
export function appCandidates(sources: readonly CaptureSource[], rows: readonly AppMixRow[]): AppCandidate[] {
  const taken = new Set(rows.map((r) => r.process_name.toLowerCase()));
  const found: AppCandidate[] = [];
  for (const s of sources) {
    const name = s.processName ?? "";
    const lower = name.toLowerCase();
    if (s.kind !== "window" || !EXE.test(name)) continue;
    if (taken.has(lower) || lower === "unknown.exe" || lower.startsWith("torvex")) continue;
    taken.add(lower);
    const stem = name.replace(EXE, "");
    found.push({ processName: name, label: stem.charAt(0).toUpperCase() + stem.slice(1), title: s.name });
  }
  return found.sort((a, b) => a.label.localeCompare(b.label));
}

/** Appends the candidate on at 100 unless it is listed or the rows are full. */
export function addApp(audio: AudioConfig, candidate: AppCandidate): boolean {
  const lower = candidate.processName.toLowerCase();
  if (audio.app_mix.length >= MAX_APP_MIX_ROWS) return false;
  if (audio.app_mix.some((r) => r.process_name.toLowerCase() === lower)) return false;
  audio.app_mix = [
    ...audio.app_mix,
    { process_name: candidate.processName, label: candidate.label, enabled: true, volume_percent: 100 },
  ];
  recomputeIncluded(audio);
  return true;
}

export function removeApp(audio: AudioConfig, processName: string): void {
  if (isBuiltinApp(processName)) return;
  audio.app_mix = audio.app_mix.filter((r) => r.process_name !== processName);
  recomputeIncluded(audio);
}

export function updateApp(audio: AudioConfig, index: number, change: Partial<AppMixRow>): void {
  const row = audio.app_mix[index];
  if (!row) return;
  if (change.enabled !== undefined) row.enabled = change.enabled;
  if (change.volume_percent !== undefined) row.volume_percent = heldVolume(change.volume_percent, row.volume_percent);
  recomputeIncluded(audio);
}

export interface SummaryItem {
  label: string;
  note?: string;
}

export interface Summary {
  items: SummaryItem[];
  footnote: string | null;
}

export function clipSummary(audio: AudioConfig, source: CaptureSource | null): Summary {
  const items: SummaryItem[] = [];
  const gameMode = isGameMode(audio.mode);
  const noGame = gameMode && source?.processId == null;
  if (!gameMode || noGame) {
    items.push(noGame ? { label: T.everything, note: T.noGameYet } : { label: T.everything });
  } else {
    items.push({ label: source?.kind === "game" ? source.name : T.game });
    if (audio.mode === GAME_AND_APPS) {
      for (const row of audio.app_mix) {
        if (row.enabled && row.volume_percent > 0) {
          items.push({ label: row.label || row.process_name, note: T.whenOpen });
        }
      }
    }
  }
  const mic = audio.microphone;
  if (mic.enabled) {
    items.push(mic.noise_suppression_enabled ? { label: T.yourMic, note: T.noiseRemoved } : { label: T.yourMic });
  }
  const footnote = noGame ? T.wholeScreen : mic.enabled ? null : T.micOffNote;
  return { items, footnote };
}

/** The gate threshold the quiet room's raw levels give, or null without a
 * finite level. */
export function calibratedThreshold(levels: readonly number[]): number | null {
  const finite = levels.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  if (finite.length === 0) return null;
  const at = Math.min(finite.length - 1, Math.floor(finite.length * CALIBRATION_PERCENTILE));
  const [low, high] = GATE_CALIBRATION_RANGE;
  return Math.min(high, Math.max(low, Math.round(finite[at]! + CALIBRATION_HEADROOM_DB)));
}

export function levelText(db: number | null): string {
  return db === null || !Number.isFinite(db) || db <= NO_SIGNAL_DB ? "-∞ dB" : `${Math.round(db)} dB`;
}

/** The share of a meter a level fills: -60 dBFS empty, 0 full. */
export function meterFill(db: number | null): number {
  if (db === null || !Number.isFinite(db) || db <= NO_SIGNAL_DB) return 0;
  return Math.min(1, Math.max(0, (db - METER_FLOOR_DB) / -METER_FLOOR_DB));
}

export function boostText(centibels: number): string {
  const db = Math.round(centibels / 100);
  return db > 0 ? `+${db} dB` : `${db} dB`;
}
