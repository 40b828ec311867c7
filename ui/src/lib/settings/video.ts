// The rules of the Video quality section: presets, clip length, sizes,
// estimates, encoder load and which video formats can be chosen.

import type { CapabilityReport } from "../backend/types";
import type { Codec, Encoder, Quality, SettingsState, StorageMode } from "../store/settings.svelte";
import { VIDEO_TEXT } from "./videoTexts";

export interface QualityPreset {
  id: Quality;
  w: number;
  h: number;
  label: string;
  fps: number;
  subtitle: string;
  tag?: string;
}

export const QUALITY_PRESETS: readonly QualityPreset[] = [
  { id: "Performance", w: 1280, h: 720, label: "720p", fps: 60, subtitle: "Lightest on your PC" },
  { id: "Balanced", w: 1920, h: 1080, label: "1080p", fps: 60, subtitle: "Best for most setups", tag: "Recommended" },
  { id: "High", w: 2560, h: 1440, label: "1440p", fps: 60, subtitle: "Sharpest detail" },
];

export const RESOLUTIONS: readonly { label: string; w: number; h: number }[] = [
  { label: "720p", w: 1280, h: 720 },
  { label: "1080p", w: 1920, h: 1080 },
  { label: "1440p", w: 2560, h: 1440 },
  { label: "4K", w: 3840, h: 2160 },
];

export const FRAME_RATES: readonly number[] = [30, 60, 90, 120, 144, 240, 360];
export const CLIP_STOPS: readonly number[] = [15, 30, 60, 120, 180, 300, 600, 900];
export const RECORDER_WORKING_SET_MB = 80;
/** About 4K at 240 fps, what the top hardware encoders manage. */
export const ENCODER_LOAD_SCALE = 2_073_600_000;
export const CLIP_MIN_S = 15;
export const CLIP_MAX_S = 900;
export const BITRATE_MIN = 5;
export const BITRATE_MAX = 100;
export const BITRATE_TICKS: readonly number[] = [5, 25, 50, 75, 100];
export const WIDTH_RANGE = [320, 7680] as const;
export const HEIGHT_RANGE = [240, 4320] as const;

/** A typed or dragged number rounded and held to `low`..`high`; text that is
 * no number keeps `fallback`. */
export function heldNumber(raw: unknown, low: number, high: number, fallback: number): number {
  const n = typeof raw === "number" ? raw : Number(String(raw ?? "").trim());
  if (!Number.isFinite(n)) return Math.min(high, Math.max(low, Math.round(fallback)));
  return Math.min(high, Math.max(low, Math.round(n)));
}

/** The preset whose size and rate the settings match with automatic bitrate. */
export function activePreset(s: SettingsState): QualityPreset | null {
  const a = s.advanced;
  if (!a.bitrateAuto) return null;
  return (
    QUALITY_PRESETS.find(
      (p) => p.fps === a.targetFps && p.w === a.resolution.w && p.h === a.resolution.h,
    ) ?? null
  );
}

export function applyPreset(s: SettingsState, preset: QualityPreset): void {
  s.quality = preset.id;
  s.advanced.bitrateAuto = true;
  s.advanced.targetFps = preset.fps;
  s.advanced.resolution = { w: preset.w, h: preset.h, label: preset.label };
}

export function clipLengthLabel(seconds: number): string {
  if (seconds < 60) return `${seconds}s`;
  const m = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return rest === 0 ? `${m}m` : `${m}m ${rest}s`;
}

/** The stop nearest to `seconds`, the earlier on a tie. */
export function nearestStop(seconds: number): number {
  let best = 0;
  for (let i = 1; i < CLIP_STOPS.length; i++) {
    if (Math.abs(CLIP_STOPS[i]! - seconds) < Math.abs(CLIP_STOPS[best]! - seconds)) best = i;
  }
  return best;
}

/** The length the exact minute and second fields give. */
export function exactClipLength(minutes: unknown, seconds: unknown, current: number): number {
  const m = heldNumber(minutes, 0, 15, Math.floor(current / 60));
  const s = heldNumber(seconds, 0, 59, current % 60);
  return heldNumber(m * 60 + s, CLIP_MIN_S, CLIP_MAX_S, current);
}

/** A custom width or height: even (hardware encoders need it) and in range. */
export function evenSize(raw: unknown, range: readonly [number, number], current: number): number {
  const n = typeof raw === "number" ? raw : Number(String(raw ?? "").trim());
  const value = Number.isFinite(n) ? n : current;
  const even = Math.round(value / 2) * 2;
  return Math.min(range[1], Math.max(range[0], even));
}

export function resolutionLabel(w: number, h: number): string {
  return RESOLUTIONS.find((r) => r.w === w && r.h === h)?.label ?? `${w}×${h}`;
}

/** "{n} MB" below 1024 MB, else GB with one decimal; null from 10,240 MB. */
export function sizeText(mb: number): string | null {
  if (mb < 1024) return `${Math.max(1, Math.round(mb))} MB`;
  if (mb < 10_240) return `${(mb / 1024).toFixed(1)} GB`;
  return null;
}

export interface Estimates {
  clipMb: number;
  hourText: string;
  memoryLabel: string;
  memoryMb: number;
}

export function estimates(bitrate: number, clipSeconds: number, mode: StorageMode): Estimates {
  const clipMb = (bitrate * clipSeconds) / 8;
  return {
    clipMb,
    hourText: `${((bitrate * 3600) / 8 / 1024).toFixed(1)} GB`,
    memoryLabel: mode === "Files" ? VIDEO_TEXT.memoryDisk : VIDEO_TEXT.memoryRam,
    memoryMb: mode === "Files" ? RECORDER_WORKING_SET_MB : clipMb + RECORDER_WORKING_SET_MB,
  };
}

export type LoadLevel = "Light" | "Moderate" | "Heavy";

export interface Load {
  level: LoadLevel;
  bars: 1 | 2 | 3;
  detail: string;
}

export function encoderLoad(w: number, h: number, fps: number, encoder: Encoder): Load {
  const load = (w * h * fps) / ENCODER_LOAD_SCALE;
  if (encoder === "Compatibility") {
    return load > 0.25
      ? { level: "Heavy", bars: 3, detail: "Compatibility mode at this size can cost a few FPS. Switch back to GPU if you can." }
      : { level: "Moderate", bars: 2, detail: "Compatibility mode is safer on odd drivers but a little heavier than GPU." };
  }
  if (load > 0.6) {
    return { level: "Heavy", bars: 3, detail: "Your graphics card's encoder is near its limit. Expect a few FPS lost in demanding games." };
  }
  if (load > 0.25) {
    return { level: "Moderate", bars: 2, detail: "Most recent graphics cards handle this. You may lose 1 to 2 FPS." };
  }
  return { level: "Light", bars: 1, detail: "Barely noticeable. Recording runs on a part of the GPU games don't use." };
}

export const FORMATS: readonly Codec[] = ["Auto", "H.264", "HEVC", "AV1"];

/** Why each format cannot be chosen, or null when it can. */
export function formatReasons(report: CapabilityReport | null, encoder: Encoder): Record<Codec, string | null> {
  let hevc: string | null = null;
  if (report) {
    const adapters = report.hardware_encoders.filter(
      (a) => encoder !== "Compatibility" || a.preference === "media_foundation",
    );
    const fits = adapters.some((a) => {
      const codecs = (a.supported_codecs ?? []).map((c) => c.toLowerCase());
      return a.available && (codecs.length === 0 || codecs.includes("hevc"));
    });
    if (!fits) hevc = VIDEO_TEXT.hevcReason;
  }
  return { Auto: null, "H.264": null, HEVC: hevc, AV1: VIDEO_TEXT.av1Reason };
}
