// Clips as the store lists them, aged in hours before a fixed now.

import type { Clip } from "../../store/clips.svelte";

export const NOW = Date.UTC(2026, 11, 16, 12, 0, 0);
const HOUR = 3_600_000;

export function libClip(id: string, over: Partial<Clip> = {}): Clip {
  const age = over.capturedAgeHours ?? 1;
  return {
    id,
    title: `Clip ${id}`,
    game: "Valorant",
    duration: "00:30",
    size: "50 MB",
    sizeBytes: 50 * 2 ** 20,
    resolution: "1920x1080",
    fps: 60,
    capturedAt: "",
    capturedAbs: "",
    capturedAtMs: NOW - age * HOUR,
    capturedAgeHours: age,
    thumbHue: 10,
    local: true,
    cloudSaved: false,
    cloudSyncing: false,
    starred: false,
    shareCount: 0,
    views: 0,
    shareUrl: null,
    shareExpiresAt: null,
    localPath: `/clips/${id}.mp4`,
    playbackPath: null,
    thumbPath: null,
    thumbUrl: null,
    audioTrackLabels: [],
    durationSeconds: 30,
    codec: "h264",
    container: "mp4",
    ...over,
  };
}

