// The interface's view of the native records, as their JSON forms carry them.

export type BackendCaptureKind = "game" | "window" | "monitor" | "synthetic";
export type BackendCaptureMode = "window" | "monitor";
export type TrimClipMode = string;
export type CloudState = string;
export type CloudSyncJobState = string;
export type CloudSyncJobReason = string;
/** The native time tuple: year, day of year, hour, minute, second,
 * nanoseconds, then the UTC offset's hours, minutes and seconds. */
export type TimeTuple = number[];
/** A time as the native side writes it: RFC 3339 text or a time tuple. */
export type TimeValue = string | TimeTuple;

export interface BackendCaptureSource {
  id: string;
  kind: BackendCaptureKind;
  name: string;
  subtitle: string;
  recognized: boolean;
  process_id?: number | null;
  process_name?: string | null;
  executable_path?: string | null;
  confidence?: number | null;
  reasons?: string[];
}

export interface InstalledGame {
  id: string;
  name: string;
  launcher: string;
  installPath: string;
  steamAppId?: string | null;
  iconDataUrl?: string | null;
  kind: "game" | "other" | "unknown";
  artUrl?: string | null;
}

export interface AudioInputDevice {
  id: string;
  name: string;
  is_default: boolean;
}

export interface MicLevel {
  [key: string]: unknown;
}

export interface AudioRecordingConfig {
  [key: string]: unknown;
}

/** The settings record; its sections are read by the settings model. */
export interface AppConfig {
  [key: string]: unknown;
}

export interface HardwareEncoderInfo {
  preference: string;
  runtime: string;
  vendor: string;
  display_name: string;
  available: boolean;
  zero_copy: boolean;
  dynamic_library: string | null;
  supported_codecs: string[];
  notes: string[];
}

export interface CapabilityReport {
  capture_api: string;
  os_capture_supported: boolean;
  implemented_capture_supported: boolean;
  active_backend: string;
  sdk: string;
  notes: string[];
  hardware_encoders: HardwareEncoderInfo[];
}

export interface RecordingStatus {
  active: boolean;
  source_id?: string | null;
  started_at?: TimeValue | null;
  mode?: string | null;
  buffered_seconds?: number;
  capture_diagnostics?: Record<string, unknown> | null;
  active_config?: Record<string, unknown> | null;
}

export interface SavedClip {
  id: string;
  title: string;
  local_path: string;
  artifact_kind?: string;
  segment_paths?: string[];
  duration_seconds: number;
  size_bytes: number;
  captured_at: TimeValue;
  source_id: string;
  source_name: string;
  resolution: { width: number; height: number };
  fps: number;
  codec: string;
  container: string;
  audio_track_labels: string[];
}

/** A catalog clip; its times are RFC 3339 texts. */
export interface ClipRecord {
  id: string;
  title: string;
  source_name: string;
  duration_seconds: number;
  size_bytes: number;
  width: number;
  height: number;
  fps: number;
  codec: string;
  container: string;
  created_at: TimeValue;
  updated_at: TimeValue;
  starred: boolean;
  tags: string[];
  local_path?: string | null;
  cloud_state: CloudState;
  remote_clip_id?: string | null;
  remote_key?: string | null;
  share_url?: string | null;
  share_expires_at?: TimeValue | null;
  view_count: number;
  thumb_path?: string | null;
  thumb_url?: string | null;
  audio_track_labels: string[];
}

/** The same catalog clip with its times as time tuples (`update_clip_meta`). */
export type LibraryClip = ClipRecord;

export interface ClipMetaUpdate {
  title?: string;
  starred?: boolean;
  tags?: string[];
}

export interface StorageLocation {
  id: string;
  path: string;
  label: string;
  isActive: boolean;
  isDefault: boolean;
  available: boolean;
  clipCount: number;
  usedBytes: number;
  freeBytes: number;
  totalBytes: number;
}

export interface StorageMoveProgress {
  active: boolean;
  total: number;
  completed: number;
  failed: number;
  currentTitle?: string | null;
  destinationId?: string | null;
  done: boolean;
  lastError?: string | null;
}

export interface CloudSyncJob {
  clipId: string;
  state: CloudSyncJobState;
  reason?: CloudSyncJobReason | null;
  attempts: number;
  bytesTotal?: number | null;
  bytesUploaded?: number | null;
  startedAtMs?: number | null;
  createdAtMs?: number | null;
  updatedAtMs?: number | null;
  nextAttemptAtMs?: number | null;
  lastError?: string | null;
}

export interface CloudSyncStatus {
  enabled: boolean;
  running: boolean;
  pausedReason?: string | null;
  queued: number;
  uploading: number;
  failed: number;
  jobs: CloudSyncJob[];
  lastCompletedClipId?: string | null;
  lastCompletedAtMs?: number | null;
  lastError?: string | null;
}

/** Keys of `start_recording`'s request; every one optional. */
export interface StartRecordingRequest {
  sourceId?: string;
  targetFps?: number;
  bitrateMbps?: number;
  bitrateAuto?: boolean;
  bufferSeconds?: number;
  width?: number;
  height?: number;
  encoder?: string;
  codec?: string;
  segmentSeconds?: number;
  storageMode?: string;
  audioMode?: string;
  audioTargetProcessId?: number;
  audioIncludeTargetProcessTree?: boolean;
  audioIncludeProcessNames?: string[];
  audioAppMix?: unknown[];
  audioExcludeProcessNames?: string[];
  audioSystemVolumePercent?: number;
  audioTargetVolumePercent?: number;
  microphoneEnabled?: boolean;
  microphoneDeviceId?: string;
  microphoneVolumePercent?: number;
  microphoneGainCentibels?: number;
  microphoneNoiseSuppressionEnabled?: boolean;
  microphoneNoiseGateEnabled?: boolean;
  microphoneNoiseGateThresholdDbfs?: number;
  microphonePushToTalkHotkey?: string;
  audioTrackLayout?: string;
}

export interface SaveClipRequest {
  clipSeconds?: number;
  title?: string;
}

export type Unsubscribe = () => void;

/** One recognised word; times in ms from the start of the samples sent. */
export interface WordStamp {
  text: string;
  startMs: number;
  endMs: number;
}

/** A stretch of one voice; speaker -1 is speech no cluster could claim. */
export interface SpeakerSegment {
  startMs: number;
  endMs: number;
  speaker: number;
}

/** A model download's progress; total 0 when unknown. */
export interface ModelDownloadProgress {
  downloaded: number;
  total: number;
}

export type ModelProgressHandler = (downloaded: number, total: number) => void;

export interface RecordingBackend {
  loadConfig(): Promise<AppConfig>;
  saveConfig(config: AppConfig): Promise<AppConfig>;
  capabilities(): Promise<CapabilityReport>;
  listSources(): Promise<BackendCaptureSource[]>;
  listInstalledGames(): Promise<InstalledGame[]>;
  addCustomGame(path: string): Promise<InstalledGame[]>;
  removeCustomGame(path: string): Promise<InstalledGame[]>;
  listMicrophones(): Promise<AudioInputDevice[]>;
  startMicMonitor(deviceId: string | null, noiseSuppressionEnabled: boolean): Promise<void>;
  stopMicMonitor(): Promise<void>;
  onMicLevel(callback: (level: MicLevel) => void): Promise<Unsubscribe>;
  startRecording(request?: StartRecordingRequest): Promise<RecordingStatus>;
  stopRecording(): Promise<RecordingStatus>;
  status(): Promise<RecordingStatus>;
  saveClip(request?: SaveClipRequest): Promise<SavedClip>;
  listClips(): Promise<ClipRecord[]>;
  deleteClip(id: string): Promise<void>;
  loadEditorProject(clipId: string): Promise<string | null>;
  saveEditorProject(clipId: string, json: string): Promise<void>;
  discardEditorProject(clipId: string, quarantine: boolean): Promise<void>;
  missingPaths(paths: string[]): Promise<string[]>;
  updateClipMeta(id: string, update: ClipMetaUpdate): Promise<LibraryClip>;
  trimClip(
    id: string,
    startSeconds: number,
    endSeconds: number,
    mode: TrimClipMode,
  ): Promise<ClipRecord>;
  saveExportedClip(
    bytes: Uint8Array | Blob,
    destPath: string | null,
    intoLibrary: boolean,
    sourceClipId: string | null,
    /** The rendered length; rounded into "x-duration-seconds". */
    durationSeconds?: number | null,
  ): Promise<string>;
  /** Copies a picked media file into the clips folder; answers the copy's path. */
  importEditorMedia(srcPath: string): Promise<string>;
  listStorageLocations(): Promise<StorageLocation[]>;
  addStorageLocation(path: string): Promise<StorageLocation[]>;
  removeStorageLocation(id: string): Promise<StorageLocation[]>;
  setActiveStorageLocation(id: string): Promise<StorageLocation[]>;
  moveClipToLocation(clipId: string, locationId: string): Promise<ClipRecord>;
  startStorageMove(locationId: string, clipIds?: string[]): Promise<StorageMoveProgress>;
  storageMoveStatus(): Promise<StorageMoveProgress>;
  onStorageMoveProgress(callback: (progress: StorageMoveProgress) => void): Promise<Unsubscribe>;
  syncClipToCloud(id: string): Promise<ClipRecord>;
  shareClipRendered(
    id: string,
    bytes: Uint8Array,
    width: number,
    height: number,
    fps: number,
  ): Promise<ClipRecord>;
  unshareClip(id: string): Promise<ClipRecord>;
  cloudSyncStatus(): Promise<CloudSyncStatus>;
  enqueueCloudSync(id: string): Promise<CloudSyncStatus>;
  enqueueAllCloudSync(): Promise<CloudSyncStatus>;
  retryFailedCloudSync(): Promise<CloudSyncStatus>;
  wakeCloudSync(): Promise<CloudSyncStatus>;
  deleteRemoteClip(id: string): Promise<ClipRecord>;
  removeLocalCopy(id: string): Promise<ClipRecord>;
  downloadCloudClip(id: string): Promise<ClipRecord>;
  prepareCloudPreview(id: string): Promise<string>;
  cloudPlaybackUrl(id: string): Promise<string>;
  cloudThumbnailUrl(id: string): Promise<string>;
  migrateCloudClipsToLocal(): Promise<ClipRecord[]>;
  restoreCloudLibrary(): Promise<ClipRecord[]>;
  fetchCloudThumbnail(id: string): Promise<ClipRecord>;
  saveThumbnail(id: string, dataBase64: string, variant?: "sm"): Promise<string>;
  beginCaptionJob(): Promise<string>;
  cancelCaptionJob(jobId: string): Promise<void>;
  /** Downloads the recogniser's model if needed, reporting its progress. */
  ensureWhisperModel(jobId: string, onProgress: ModelProgressHandler): Promise<void>;
  ensureDiarizeModels(jobId: string, onProgress: ModelProgressHandler): Promise<void>;
  transcribePcm(samples: Float32Array, jobId: string): Promise<WordStamp[]>;
  diarizePcm(samples: Float32Array, jobId: string, numSpeakers?: number): Promise<SpeakerSegment[]>;
}
