import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FakeShell } from "../../backend/tests/fakeShell";
import { removeFakeShell } from "../../backend/tests/fakeShell";
import type { Codec, Encoder } from "../settings.svelte";
import { RecordingStore } from "../recording.svelte";
import { capability, encoder, held, idleStatus, monitor, nativeShell, settle } from "./fixture";

class Recording extends RecordingStore {
  protected startThumbnailWork() {}
  protected fetchCloudThumbnailUrls() {}
  protected refreshCloudThumbnailUrl() {}
  protected applySyncSnapshot() {}
  protected async generateThumbnail() {}
  protected raiseStorageSenseIfDue() {}
  events() {
    return this.registerNativeEvents();
  }
}

const activeStatus = (source = monitor.id) => ({
  active: true,
  source_id: source,
  started_at: "2026-11-03T12:00:00Z",
  mode: "screen",
  buffered_seconds: 4,
});

describe("recording control", () => {
  let shell: FakeShell;
  let store: Recording;
  let active: boolean;

  beforeEach(async () => {
    shell = nativeShell();
    active = false;
    shell.answers.set("start_recording", () => {
      active = true;
      return activeStatus();
    });
    shell.answers.set("stop_recording", () => {
      active = false;
      return idleStatus;
    });
    shell.answers.set("recording_status", () => (active ? activeStatus() : idleStatus));
    store = new Recording();
    await store.events();
  });
  afterEach(() => {
    store.disposeEffectsForTests();
    removeFakeShell();
    document.documentElement.className = "";
  });

  it("discards a snapshot asked before a status event and answered after it", async () => {
    const answer = held();
    shell.answers.set("recording_status", () => answer.promise);
    const refresh = store.refreshCaptureSources();
    await settle();
    shell.emit("torvex://recording-status", activeStatus());
    expect(store.recording).toBe(true);
    expect(document.documentElement.classList.contains("torvex-recording")).toBe(true);
    answer.resolve(idleStatus);
    await refresh;
    expect(store.recording).toBe(true);
    expect(store.status).toMatchObject({ active: true });
  });

  it("runs two starts one after the other; the second finds the recorder running", async () => {
    const first = store.startRecording();
    const second = store.startRecording();
    expect(store.recordingTransitionPending).toBe(true);
    await first;
    await expect(second).rejects.toThrow("recording is already active");
    expect(store.backendError).toBe("Recording is already running.");
    expect(shell.named("start_recording")).toHaveLength(1);
    expect(store.pendingTransitions).toBe(0);
  });

  it("sends the start request of the default settings, without null members", async () => {
    await store.startRecording();
    expect(shell.named("start_recording")[0]?.args).toEqual({
      sourceId: "wgc://monitor/1",
      targetFps: 60,
      bitrateMbps: 12,
      bufferSeconds: 30,
      width: 1920,
      height: 1080,
      encoder: "auto",
      bitrateAuto: true,
      codec: "auto",
      segmentSeconds: 1,
      storageMode: "ram",
      audioMode: "system",
      audioIncludeTargetProcessTree: true,
      audioIncludeProcessNames: ["Discord.exe", "ts3client_win64.exe", "TeamSpeak.exe"],
      audioAppMix: [
        { process_name: "Discord.exe", label: "Discord", enabled: true, volume_percent: 100 },
        { process_name: "ts3client_win64.exe", label: "TeamSpeak 3", enabled: true, volume_percent: 100 },
        { process_name: "TeamSpeak.exe", label: "TeamSpeak", enabled: true, volume_percent: 100 },
        { process_name: "Spotify.exe", label: "Spotify", enabled: false, volume_percent: 80 },
      ],
      audioExcludeProcessNames: [],
      audioSystemVolumePercent: 100,
      audioTargetVolumePercent: 100,
      microphoneEnabled: false,
      microphoneVolumePercent: 100,
      microphoneGainCentibels: 0,
      microphoneNoiseSuppressionEnabled: true,
      microphoneNoiseGateEnabled: true,
      microphoneNoiseGateThresholdDbfs: -45,
      audioTrackLayout: "mixed",
    });
    // The committed settings went to disk before the start.
    const order = shell.calls.map((c) => c.name).filter((n) => n.endsWith("recording") || n === "save_app_config");
    expect(order).toEqual(["save_app_config", "start_recording"]);
  });

  it("checks the encoder and codec against the capability report", async () => {
    const cases: { name: string; report: object | null; encoder: Encoder; codec: Codec; error: string | null }[] = [
      { name: "no report, HEVC", report: null, encoder: "GPU", codec: "HEVC", error: null },
      {
        name: "no report, AV1",
        report: null,
        encoder: "GPU",
        codec: "AV1",
        error: "GPU recommended does not currently support AV1 in Torvexd.",
      },
      {
        name: "no NVENC, Media Foundation missing too",
        report: capability([encoder("nvenc", false), encoder("media_foundation", false)]),
        encoder: "GPU",
        codec: "Auto",
        error: "GPU recommended is not available on this machine yet.",
      },
      {
        name: "no NVENC, Media Foundation with HEVC",
        report: capability([encoder("nvenc", false), encoder("media_foundation", true, ["h264", "hevc"])]),
        encoder: "GPU",
        codec: "HEVC",
        error: null,
      },
      {
        name: "Compatibility without HEVC",
        report: capability([encoder("nvenc", true), encoder("media_foundation", true, ["h264"])]),
        encoder: "Compatibility",
        codec: "HEVC",
        error: "Compatibility does not currently support HEVC in Torvexd.",
      },
      {
        name: "an adapter listing no codecs",
        report: capability([encoder("nvenc", true)]),
        encoder: "GPU",
        codec: "HEVC",
        error: null,
      },
    ];
    for (const c of cases) {
      active = false;
      store.capability = c.report as never;
      store.settings.advanced.encoder = c.encoder;
      store.settings.advanced.codec = c.codec;
      const started = store.startRecording();
      if (c.error === null) {
        await started;
        expect(store.recording, c.name).toBe(true);
        await store.stopRecording();
      } else {
        await expect(started, c.name).rejects.toThrow(c.error);
        // The mapping falls back, so the check's own sentence is shown.
        expect(store.backendError, c.name).toBe(c.error);
      }
    }
  });

  it("follows an automatic recording of a game the list has not seen", async () => {
    const game = { id: "wgc://window/0x2a", kind: "game", name: "Balatro", subtitle: "", recognized: true };
    shell.answers.set("list_capture_sources", () => [monitor, game]);
    active = true;
    const status = { ...activeStatus(game.id), mode: "window" };
    shell.answers.set("recording_status", () => status);
    shell.emit("torvex://recording-status", status);
    expect(store.selectedSourceId).toBe(game.id);
    await settle();
    expect(shell.named("list_capture_sources")).toHaveLength(1);
    expect(store.captureSource.name).toBe("Balatro");
    expect(store.captureMode).toBe("window");
  });

  it("shows native failures with their fallbacks", async () => {
    const cases = [
      { event: "torvex://clip-save-failed", message: "", want: "Could not save that clip yet." },
      { event: "torvex://clip-save-failed", message: "ring buffer has no segments yet", want: "Torvexd is still filling the clip buffer. Try again in a moment." },
      { event: "torvex://recording-toggle-failed", message: "", want: "Could not toggle recording." },
    ];
    for (const c of cases) {
      shell.emit(c.event, { message: c.message });
      expect(store.backendError, c.event).toBe(c.want);
    }
  });
});

describe("native event registration", () => {
  afterEach(() => removeFakeShell());

  it("tries a failed registration again, without doubling the listeners that did register", async () => {
    const shell = nativeShell();
    const listen = shell.listen.bind(shell);
    let failing = true;
    shell.listen = (event, handler) =>
      failing && event === "torvex://recording-error"
        ? Promise.reject(new Error("events socket closed"))
        : listen(event, handler);
    const store = new Recording();
    await expect(store.events()).rejects.toThrow("events socket closed");
    expect(shell.handlers.get("torvex://clip-save-failed") ?? []).toHaveLength(0);

    failing = false;
    await store.events();
    expect(shell.handlers.get("torvex://clip-save-failed")).toHaveLength(1);
    shell.emit("torvex://recording-error", { error: "no frames", game: "Tetra" });
    expect(store.backendError).toBe("no frames");
    await store.events(); // once registered, kept
    expect(shell.handlers.get("torvex://recording-error")).toHaveLength(1);
    store.disposeEffectsForTests();
  });
});
