// The recording backend inside the desktop shell: one command per member.

import { encodedPathHeader, roundedHeader } from "./rawHeaders";
import { invokeCommand, listenEvent } from "./shell";
import type {
  ModelDownloadProgress,
  ModelProgressHandler,
  RecordingBackend,
  StartRecordingRequest,
} from "./types";

const START_RECORDING_KEYS = [
  "sourceId",
  "targetFps",
  "bitrateMbps",
  "bitrateAuto",
  "bufferSeconds",
  "width",
  "height",
  "encoder",
  "codec",
  "segmentSeconds",
  "storageMode",
  "audioMode",
  "audioTargetProcessId",
  "audioIncludeTargetProcessTree",
  "audioIncludeProcessNames",
  "audioAppMix",
  "audioExcludeProcessNames",
  "audioSystemVolumePercent",
  "audioTargetVolumePercent",
  "microphoneEnabled",
  "microphoneDeviceId",
  "microphoneVolumePercent",
  "microphoneGainCentibels",
  "microphoneNoiseSuppressionEnabled",
  "microphoneNoiseGateEnabled",
  "microphoneNoiseGateThresholdDbfs",
  "microphonePushToTalkHotkey",
  "audioTrackLayout",
] as const satisfies readonly (keyof StartRecordingRequest)[];

// Undefined members are left out so the native side sees them as absent;
// null is kept (it reads as absent there too, but callers may mean it).
function args(members: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(members)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

function pick(source: object | undefined, keys: readonly string[]): Record<string, unknown> {
  const from = (source ?? {}) as Record<string, unknown>;
  const members: Record<string, unknown> = {};
  for (const key of keys) members[key] = from[key];
  return args(members);
}

const call = invokeCommand;

// The download events only matter while the call runs; the listener goes
// whichever way it settles.
async function withModelProgress(
  event: string,
  command: string,
  jobId: string,
  onProgress: ModelProgressHandler,
): Promise<void> {
  const stop = await listenEvent<ModelDownloadProgress>(event, (p) => onProgress(p.downloaded, p.total));
  try {
    await call(command, { jobId });
  } finally {
    stop();
  }
}

// The samples' own bytes in machine order: a view, not a copy, since a long
// clip's samples run to tens of megabytes.
function pcmBody(samples: Float32Array): Uint8Array {
  return new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
}

export const shellRecordingBackend: RecordingBackend = {
  loadConfig: () => call("load_app_config"),
  saveConfig: (config) => call("save_app_config", { config }),
  capabilities: () => call("recording_capabilities"),
  listSources: () => call("list_capture_sources"),
  listInstalledGames: () => call("list_installed_games"),
  addCustomGame: (path) => call("add_custom_game", args({ path })),
  removeCustomGame: (path) => call("remove_custom_game", args({ path })),
  listMicrophones: () => call("list_microphones"),
  startMicMonitor: (deviceId, noiseSuppressionEnabled) =>
    call("start_mic_monitor", args({ deviceId: deviceId ?? undefined, noiseSuppressionEnabled })),
  stopMicMonitor: () => call("stop_mic_monitor"),
  onMicLevel: (callback) => listenEvent("mic-monitor-level", callback),
  startRecording: (request) => call("start_recording", pick(request, START_RECORDING_KEYS)),
  stopRecording: () => call("stop_recording"),
  status: () => call("recording_status"),
  saveClip: (request) => call("save_clip", pick(request, ["clipSeconds", "title"])),
  listClips: () => call("list_clips"),
  deleteClip: (id) => call("delete_clip", args({ id })),
  loadEditorProject: (clipId) => call("load_editor_project", args({ clipId })),
  saveEditorProject: (clipId, json) => call("save_editor_project", args({ clipId, json })),
  discardEditorProject: (clipId, quarantine) =>
    call("discard_editor_project", args({ clipId, quarantine })),
  missingPaths: (paths) => call("missing_paths", args({ paths })),
  updateClipMeta: (id, update) =>
    call("update_clip_meta", args({ id, ...pick(update, ["title", "starred", "tags"]) })),
  trimClip: (id, startSeconds, endSeconds, mode) =>
    call("trim_clip", args({ id, startSeconds, endSeconds, mode })),
  saveExportedClip: (bytes, destPath, intoLibrary, sourceClipId, durationSeconds) =>
    call("save_exported_clip", {
      body: bytes,
      headers: {
        "x-dest-path": encodedPathHeader(destPath),
        "x-into-library": intoLibrary ? "1" : "0",
        "x-source-clip-id": sourceClipId ?? "",
        "x-duration-seconds":
          durationSeconds != null && Number.isFinite(durationSeconds) ? String(Math.round(durationSeconds)) : "",
      },
    }),
  importEditorMedia: (srcPath) => call("import_editor_media", args({ srcPath })),
  listStorageLocations: () => call("list_storage_locations"),
  addStorageLocation: (path) => call("add_storage_location", args({ path })),
  removeStorageLocation: (id) => call("remove_storage_location", args({ id })),
  setActiveStorageLocation: (id) => call("set_active_storage_location", args({ id })),
  moveClipToLocation: (clipId, locationId) =>
    call("move_clip_to_location", args({ clipId, locationId })),
  startStorageMove: (locationId, clipIds) =>
    call("start_storage_move", args({ locationId, clipIds })),
  storageMoveStatus: () => call("storage_move_status"),
  onStorageMoveProgress: (callback) => listenEvent("storage-move-progress", callback),
  syncClipToCloud: (id) => call("cloud_sync_clip", args({ id })),
  shareClipRendered: (id, bytes, width, height, fps) =>
    call("cloud_share_clip_rendered", {
      body: bytes,
      headers: {
        "x-clip-id": id,
        "x-width": roundedHeader(width),
        "x-height": roundedHeader(height),
        "x-fps": roundedHeader(fps),
      },
    }),
  unshareClip: (id) => call("cloud_unshare_clip", args({ id })),
  cloudSyncStatus: () => call("cloud_sync_status"),
  enqueueCloudSync: (id) => call("cloud_sync_enqueue_clip", args({ id })),
  enqueueAllCloudSync: () => call("cloud_sync_enqueue_all"),
  retryFailedCloudSync: () => call("cloud_sync_retry_failed"),
  wakeCloudSync: () => call("cloud_sync_wake"),
  deleteRemoteClip: (id) => call("cloud_delete_remote_clip", args({ id })),
  removeLocalCopy: (id) => call("cloud_remove_local_copy", args({ id })),
  downloadCloudClip: (id) => call("cloud_download_clip", args({ id })),
  prepareCloudPreview: (id) => call("cloud_prepare_clip_preview", args({ id })),
  cloudPlaybackUrl: (id) => call("cloud_clip_playback_url", args({ id })),
  cloudThumbnailUrl: (id) => call("cloud_clip_thumbnail_url", args({ id })),
  migrateCloudClipsToLocal: () => call("cloud_migrate_synced_to_local"),
  restoreCloudLibrary: () => call("cloud_restore_library"),
  fetchCloudThumbnail: (id) => call("cloud_fetch_thumbnail", args({ id })),
  saveThumbnail: (id, dataBase64, variant) =>
    call("save_thumbnail", { id, dataBase64, variant: variant ?? null }),
  beginCaptionJob: () => call("begin_caption_job"),
  cancelCaptionJob: (jobId) => call("cancel_caption_job", { jobId }),
  ensureWhisperModel: (jobId, onProgress) =>
    withModelProgress("torvex://whisper-model-progress", "ensure_whisper_model", jobId, onProgress),
  ensureDiarizeModels: (jobId, onProgress) =>
    withModelProgress("torvex://diarize-model-progress", "ensure_diarize_models", jobId, onProgress),
  transcribePcm: (samples, jobId) =>
    call("transcribe_pcm", { body: pcmBody(samples), headers: { "x-caption-job": jobId } }),
  diarizePcm: (samples, jobId, numSpeakers) => {
    const headers: Record<string, string> = { "x-caption-job": jobId };
    if (numSpeakers !== undefined && numSpeakers >= 2) headers["x-num-speakers"] = String(Math.round(numSpeakers));
    return call("diarize_pcm", { body: pcmBody(samples), headers });
  },
};
