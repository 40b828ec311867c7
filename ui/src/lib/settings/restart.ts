// Whether a running recording still uses settings that changed since it
// started.

import type { AudioConfig, SettingsState } from "../store/settings.svelte";

type Json = Record<string, unknown>;

const CODEC: Record<string, string> = { "H.264": "h264", HEVC: "hevc", AV1: "av1" };

function obj(value: unknown): Json {
  return value !== null && typeof value === "object" ? (value as Json) : {};
}

const orNull = (value: unknown) => (value === undefined ? null : value);

/** An audio configuration as JSON text in the record's own key order, so
 * the running one and the settings' compare as texts. */
export function audioConfigText(config: unknown, targetProcessId?: unknown): string {
  const a = obj(config);
  const mic = obj(a.microphone);
  const list = (value: unknown) => (Array.isArray(value) ? value : []);
  return JSON.stringify({
    mode: orNull(a.mode),
    target_process_id: orNull(targetProcessId === undefined ? a.target_process_id : targetProcessId),
    include_target_process_tree: orNull(a.include_target_process_tree),
    include_process_names: list(a.include_process_names),
    app_mix: list(a.app_mix).map((row) => {
      const r = obj(row);
      return {
        process_name: orNull(r.process_name),
        label: orNull(r.label),
        enabled: orNull(r.enabled),
        volume_percent: orNull(r.volume_percent),
      };
    }),
    exclude_process_names: list(a.exclude_process_names),
    system_volume_percent: orNull(a.system_volume_percent),
    target_volume_percent: orNull(a.target_volume_percent),
    microphone: {
      enabled: orNull(mic.enabled),
      device_id: orNull(mic.device_id),
      volume_percent: orNull(mic.volume_percent),
      gain_centibels: orNull(mic.gain_centibels),
      noise_suppression_enabled: orNull(mic.noise_suppression_enabled),
      noise_gate_enabled: orNull(mic.noise_gate_enabled),
      noise_gate_threshold_dbfs: orNull(mic.noise_gate_threshold_dbfs),
      push_to_talk_hotkey: orNull(mic.push_to_talk_hotkey),
    },
    track_layout: orNull(a.track_layout),
  });
}

/** True while `active` (the running recording's configuration) differs
 * from the settings in anything a restart would change. */
export function settingsOutdated(
  active: Json | null | undefined,
  s: SettingsState,
  audio: AudioConfig,
): boolean {
  if (!active) return false;
  const a = s.advanced;
  const resolution = obj(active.resolution);
  const running = obj(active.audio);
  // The recorder fills in the game's process when the settings name none.
  const runningAudio = audioConfigText(
    running,
    audio.target_process_id == null ? null : running.target_process_id,
  );
  return (
    active.target_fps !== a.targetFps ||
    resolution.width !== a.resolution.w ||
    resolution.height !== a.resolution.h ||
    active.bitrate_mbps !== a.bitrate ||
    active.buffer_seconds !== s.clipLength ||
    active.encoder !== (a.encoder === "Compatibility" ? "media_foundation" : "auto") ||
    active.codec !== (CODEC[a.codec] ?? "auto") ||
    active.storage_mode !== (a.storageMode === "Files" ? "disk" : "ram") ||
    active.capture_method !== a.captureMethod ||
    runningAudio !== audioConfigText(audio)
  );
}
