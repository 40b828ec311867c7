import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getRecordingBackend, isShellRuntime } from "../index";
import { shellRecordingBackend as backend } from "../shellBackend";
import type { RecordingBackend } from "../types";
import { type FakeShell, installFakeShell, removeFakeShell } from "./fakeShell";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});
afterEach(() => removeFakeShell());

type Member = Exclude<keyof RecordingBackend, "onMicLevel" | "onStorageMoveProgress">;
interface CommandCase {
  member: Member;
  args: unknown[];
  command: string;
  keys: string[];
}

const bytes = new Uint8Array([0, 1, 2, 255]);

// Every command member: the command it calls and the payload keys it sends.
const commandCases: CommandCase[] = [
  { member: "loadConfig", args: [], command: "load_app_config", keys: [] },
  { member: "saveConfig", args: [{ a: 1 }], command: "save_app_config", keys: ["config"] },
  { member: "capabilities", args: [], command: "recording_capabilities", keys: [] },
  { member: "listSources", args: [], command: "list_capture_sources", keys: [] },
  { member: "listInstalledGames", args: [], command: "list_installed_games", keys: [] },
  { member: "addCustomGame", args: ["/g.exe"], command: "add_custom_game", keys: ["path"] },
  { member: "removeCustomGame", args: ["/g.exe"], command: "remove_custom_game", keys: ["path"] },
  { member: "listMicrophones", args: [], command: "list_microphones", keys: [] },
  {
    member: "startMicMonitor",
    args: ["mic-1", false],
    command: "start_mic_monitor",
    keys: ["deviceId", "noiseSuppressionEnabled"],
  },
  { member: "stopMicMonitor", args: [], command: "stop_mic_monitor", keys: [] },
  {
    member: "startRecording",
    args: [{ sourceId: "wgc://monitor/1", targetFps: 60 }],
    command: "start_recording",
    keys: ["sourceId", "targetFps"],
  },
  { member: "stopRecording", args: [], command: "stop_recording", keys: [] },
  { member: "status", args: [], command: "recording_status", keys: [] },
  {
    member: "saveClip",
    args: [{ clipSeconds: 30, title: "t" }],
    command: "save_clip",
    keys: ["clipSeconds", "title"],
  },
  { member: "listClips", args: [], command: "list_clips", keys: [] },
  { member: "deleteClip", args: ["c1"], command: "delete_clip", keys: ["id"] },
  { member: "loadEditorProject", args: ["c1"], command: "load_editor_project", keys: ["clipId"] },
  {
    member: "saveEditorProject",
    args: ["c1", "{}"],
    command: "save_editor_project",
    keys: ["clipId", "json"],
  },
  {
    member: "discardEditorProject",
    args: ["c1", true],
    command: "discard_editor_project",
    keys: ["clipId", "quarantine"],
  },
  { member: "missingPaths", args: [["/a"]], command: "missing_paths", keys: ["paths"] },
  {
    member: "updateClipMeta",
    args: ["c1", { title: "t", starred: true, tags: ["x"] }],
    command: "update_clip_meta",
    keys: ["id", "starred", "tags", "title"],
  },
  {
    member: "trimClip",
    args: ["c1", 1, 2, "copy"],
    command: "trim_clip",
    keys: ["endSeconds", "id", "mode", "startSeconds"],
  },
  {
    member: "saveExportedClip",
    args: [bytes, "/a.mp4", true, "c1"],
    command: "save_exported_clip",
    keys: ["body", "headers"],
  },
  {
    member: "importEditorMedia",
    args: ["/m/Song.MP3"],
    command: "import_editor_media",
    keys: ["srcPath"],
  },
  { member: "listStorageLocations", args: [], command: "list_storage_locations", keys: [] },
  { member: "addStorageLocation", args: ["/d"], command: "add_storage_location", keys: ["path"] },
  { member: "removeStorageLocation", args: ["l1"], command: "remove_storage_location", keys: ["id"] },
  {
    member: "setActiveStorageLocation",
    args: ["l1"],
    command: "set_active_storage_location",
    keys: ["id"],
  },
  {
    member: "moveClipToLocation",
    args: ["c1", "l1"],
    command: "move_clip_to_location",
    keys: ["clipId", "locationId"],
  },
  {
    member: "startStorageMove",
    args: ["l1", ["c1"]],
    command: "start_storage_move",
    keys: ["clipIds", "locationId"],
  },
  { member: "storageMoveStatus", args: [], command: "storage_move_status", keys: [] },
  { member: "syncClipToCloud", args: ["c1"], command: "cloud_sync_clip", keys: ["id"] },
  {
    member: "shareClipRendered",
    args: ["c1", bytes, 1920, 1080, 60],
    command: "cloud_share_clip_rendered",
    keys: ["body", "headers"],
  },
  { member: "unshareClip", args: ["c1"], command: "cloud_unshare_clip", keys: ["id"] },
  { member: "cloudSyncStatus", args: [], command: "cloud_sync_status", keys: [] },
  { member: "enqueueCloudSync", args: ["c1"], command: "cloud_sync_enqueue_clip", keys: ["id"] },
  { member: "enqueueAllCloudSync", args: [], command: "cloud_sync_enqueue_all", keys: [] },
  { member: "retryFailedCloudSync", args: [], command: "cloud_sync_retry_failed", keys: [] },
  { member: "wakeCloudSync", args: [], command: "cloud_sync_wake", keys: [] },
  { member: "deleteRemoteClip", args: ["c1"], command: "cloud_delete_remote_clip", keys: ["id"] },
  { member: "removeLocalCopy", args: ["c1"], command: "cloud_remove_local_copy", keys: ["id"] },
  { member: "downloadCloudClip", args: ["c1"], command: "cloud_download_clip", keys: ["id"] },
  {
    member: "prepareCloudPreview",
    args: ["c1"],
    command: "cloud_prepare_clip_preview",
    keys: ["id"],
  },
  { member: "cloudPlaybackUrl", args: ["c1"], command: "cloud_clip_playback_url", keys: ["id"] },
  { member: "cloudThumbnailUrl", args: ["c1"], command: "cloud_clip_thumbnail_url", keys: ["id"] },
  {
    member: "migrateCloudClipsToLocal",
    args: [],
    command: "cloud_migrate_synced_to_local",
    keys: [],
  },
  { member: "restoreCloudLibrary", args: [], command: "cloud_restore_library", keys: [] },
  { member: "fetchCloudThumbnail", args: ["c1"], command: "cloud_fetch_thumbnail", keys: ["id"] },
  {
    member: "saveThumbnail",
    args: ["c1", "AAAA", "sm"],
    command: "save_thumbnail",
    keys: ["dataBase64", "id", "variant"],
  },
  { member: "beginCaptionJob", args: [], command: "begin_caption_job", keys: [] },
  { member: "cancelCaptionJob", args: ["j1"], command: "cancel_caption_job", keys: ["jobId"] },
  {
    member: "ensureWhisperModel",
    args: ["j1", () => {}],
    command: "ensure_whisper_model",
    keys: ["jobId"],
  },
  {
    member: "ensureDiarizeModels",
    args: ["j1", () => {}],
    command: "ensure_diarize_models",
    keys: ["jobId"],
  },
  { member: "transcribePcm", args: [new Float32Array(2), "j1"], command: "transcribe_pcm", keys: ["body", "headers"] },
  { member: "diarizePcm", args: [new Float32Array(2), "j1"], command: "diarize_pcm", keys: ["body", "headers"] },
];

describe("shellRecordingBackend", () => {
  it("covers all 55 command members, each once", () => {
    const members = Object.keys(backend).filter((m) => !m.startsWith("on"));
    expect(members).toHaveLength(55);
    expect(new Set(commandCases.map((c) => c.member))).toEqual(new Set(members));
  });

  it.each(commandCases)("$member calls $command with $keys", async (c) => {
    const fn = backend[c.member] as (...a: unknown[]) => Promise<unknown>;
    await fn(...c.args);
    expect(shell.calls).toHaveLength(1);
    const call = shell.calls[0]!;
    expect(call.name).toBe(c.command);
    expect(Object.keys(call.args ?? {}).sort()).toEqual(c.keys);
  });

  interface PayloadCase {
    name: string;
    run: () => Promise<unknown>;
    sent: unknown;
  }
  const payloadCases: PayloadCase[] = [
    {
      name: "startMicMonitor without a device sends only the suppression flag",
      run: () => backend.startMicMonitor(null, true),
      sent: { noiseSuppressionEnabled: true },
    },
    {
      name: "startRecording without a request sends {}",
      run: () => backend.startRecording(),
      sent: {},
    },
    {
      name: "startRecording leaves out members given as undefined",
      run: () => backend.startRecording({ sourceId: undefined, bufferSeconds: 30 }),
      sent: { bufferSeconds: 30 },
    },
    {
      name: "saveClip without a request sends {}",
      run: () => backend.saveClip(),
      sent: {},
    },
    {
      name: "saveThumbnail without a variant sends variant null",
      run: () => backend.saveThumbnail("c1", "AAAA"),
      sent: { id: "c1", dataBase64: "AAAA", variant: null },
    },
    {
      name: "updateClipMeta sends only the given members",
      run: () => backend.updateClipMeta("c1", { starred: false }),
      sent: { id: "c1", starred: false },
    },
    {
      name: "startStorageMove without clip ids leaves them out",
      run: () => backend.startStorageMove("l1"),
      sent: { locationId: "l1" },
    },
    {
      name: "missingPaths(undefined) sends {} for the native side to reject",
      run: () => backend.missingPaths(undefined as unknown as string[]),
      sent: {},
    },
  ];
  it.each(payloadCases)("$name", async (c) => {
    await c.run();
    expect(shell.calls[0]?.args).toStrictEqual(c.sent);
  });

  interface RawCase {
    name: string;
    run: () => Promise<unknown>;
    headers: Record<string, string>;
  }
  const rawCases: RawCase[] = [
    {
      name: "shareClipRendered rounds halves upward",
      run: () => backend.shareClipRendered("c1", bytes, 1919.5, 1080.4, 59.94),
      headers: { "x-clip-id": "c1", "x-width": "1920", "x-height": "1080", "x-fps": "60" },
    },
    {
      name: "saveExportedClip encodes the path as a URI component",
      run: () => backend.saveExportedClip(bytes, "/tmp/a b/ç (1)'!~*.mp4", false, null),
      headers: {
        "x-dest-path": "%2Ftmp%2Fa%20b%2F%C3%A7%20(1)'!~*.mp4",
        "x-into-library": "0",
        "x-source-clip-id": "",
        "x-duration-seconds": "",
      },
    },
    {
      name: "saveExportedClip into the library with no destination",
      run: () => backend.saveExportedClip(bytes, null, true, "c9", 2.6),
      headers: { "x-dest-path": "", "x-into-library": "1", "x-source-clip-id": "c9", "x-duration-seconds": "3" },
    },
  ];
  it.each(rawCases)("$name", async (c) => {
    await c.run();
    const sent = shell.calls[0]?.args as { body: Uint8Array; headers: Record<string, string> };
    expect(sent.headers).toStrictEqual(c.headers);
    expect(sent.body).toBe(bytes); // the bytes as they are, no text encoding
  });

  // A sub-view of a larger buffer shows the body is the samples' own bytes.
  const pool = new Float32Array([9, 0.5, -1, 9]);
  const samples = pool.subarray(1, 3);
  const pcmCases: { name: string; run: () => Promise<unknown>; headers: Record<string, string> }[] = [
    { name: "transcribePcm", run: () => backend.transcribePcm(samples, "j1"), headers: { "x-caption-job": "j1" } },
    { name: "diarizePcm without a count", run: () => backend.diarizePcm(samples, "j1"), headers: { "x-caption-job": "j1" } },
    { name: "diarizePcm with 1", run: () => backend.diarizePcm(samples, "j1", 1), headers: { "x-caption-job": "j1" } },
    {
      name: "diarizePcm with 2.6",
      run: () => backend.diarizePcm(samples, "j1", 2.6),
      headers: { "x-caption-job": "j1", "x-num-speakers": "3" },
    },
  ];
  it.each(pcmCases)("$name sends the samples' bytes in place", async (c) => {
    await c.run();
    const sent = shell.calls[0]?.args as { body: Uint8Array; headers: Record<string, string> };
    expect(sent.headers).toStrictEqual(c.headers);
    expect(sent.body.buffer).toBe(pool.buffer);
    expect([sent.body.byteOffset, sent.body.byteLength]).toEqual([4, 8]);
  });

  it.each([
    ["ensureWhisperModel", "torvex://whisper-model-progress", "ensure_whisper_model"],
    ["ensureDiarizeModels", "torvex://diarize-model-progress", "ensure_diarize_models"],
  ] as const)("%s relays progress and stops listening however the call ends", async (member, event, command) => {
    for (const outcome of ["ok", "fail"]) {
      const seen: number[][] = [];
      shell.answers.set(command, () => {
        shell.emit(event, { downloaded: 5, total: 10 });
        if (outcome === "fail") throw "model download failed";
        return null;
      });
      const done = backend[member]("j1", (d, t) => seen.push([d, t]));
      if (outcome === "fail") await expect(done).rejects.toBe("model download failed");
      else await done;
      expect(seen).toEqual([[5, 10]]);
      expect(shell.handlers.get(event)).toEqual([]);
      shell.emit(event, { downloaded: 6, total: 10 });
      expect(seen).toHaveLength(1);
    }
  });

  it("passes a native rejection through unchanged", async () => {
    const text = "invalid args `paths` for command `missing_paths`: missing key `paths`";
    shell.answers.set("missing_paths", () => {
      throw text;
    });
    await expect(backend.missingPaths(["/x"])).rejects.toBe(text);
  });

  it("rejects with a text of its own when the transport fails", async () => {
    shell.answers.set("list_clips", () => {
      throw new TypeError("Failed to fetch");
    });
    await expect(backend.listClips()).rejects.toBe(
      "Torvexd's native side did not answer list_clips (Failed to fetch).",
    );
    shell.answers.set("list_clips", () => {
      throw "unauthorized";
    });
    await expect(backend.listClips()).rejects.toMatch(/not allowed to use the bridge/);
  });

  it("hands event callbacks the payload only and unsubscribes", async () => {
    const levels: unknown[] = [];
    const progress = vi.fn();
    const stop = await backend.onMicLevel((l) => levels.push(l));
    await backend.onStorageMoveProgress(progress);
    shell.emit("mic-monitor-level", { rms: 0.5 });
    shell.emit("storage-move-progress", { active: true });
    stop();
    shell.emit("mic-monitor-level", { rms: 0.7 });
    expect(levels).toEqual([{ rms: 0.5 }]);
    expect(progress).toHaveBeenCalledExactlyOnceWith({ active: true });
  });
});

describe("getRecordingBackend", () => {
  it("loads the shell module once and answers the same object", async () => {
    expect(isShellRuntime()).toBe(true);
    const [a, b] = await Promise.all([getRecordingBackend(), getRecordingBackend()]);
    expect(a).toBe(b);
    expect(await getRecordingBackend()).toBe(a);
    expect(a).toBe(backend);
  });

  it("rejects with a clear text outside the shell", async () => {
    removeFakeShell();
    expect(isShellRuntime()).toBe(false);
    await expect(getRecordingBackend()).rejects.toThrow(/needs the Torvexd desktop app/);
  });
});
