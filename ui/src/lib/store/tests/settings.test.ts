import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeShell } from "../../backend/tests/fakeShell";
import { removeFakeShell } from "../../backend/tests/fakeShell";
import { runToastAction, toasts } from "../../toasts/toasts.svelte";
import { readAppConfig, SettingsStore } from "../settings.svelte";
import { type Held, held, nativeShell, settle } from "./fixture";

class Settings extends SettingsStore {}

type Sent = { config: { general: Record<string, unknown>; recording: Record<string, unknown> } };

describe("settings save queue", () => {
  let shell: FakeShell;
  let store: Settings;
  let pending: Held[];

  // Every save waits until the test releases it, in order.
  function holdSaves(): void {
    pending = [];
    shell.answers.set("save_app_config", () => {
      const h = held();
      pending.push(h);
      return h.promise;
    });
  }

  const saves = () => shell.named("save_app_config").map((c) => (c.args as Sent).config);

  beforeEach(async () => {
    shell = nativeShell();
    store = new Settings();
    store.backendReady = true;
    await settle();
  });
  afterEach(() => {
    store.disposeEffectsForTests();
    removeFakeShell();
    toasts.splice(0);
  });

  it("runs three quick edits as three ordered saves and applies only the last answer", async () => {
    holdSaves();
    for (const language of ["A", "B", "C"]) {
      store.settings.language = language;
      await settle();
    }
    // One save at a time: the second starts only once the first settled.
    expect(saves().map((c) => c.general.language)).toEqual(["A"]);
    const answer = (language: string, theme: string) => ({
      ...saves()[0],
      general: { ...saves()[0]!.general, language, theme },
    });
    pending[0]!.resolve(answer("A", "light"));
    await settle();
    expect(saves().map((c) => c.general.language)).toEqual(["A", "B"]);
    pending[1]!.resolve(answer("B", "light"));
    await settle();
    expect(store.configSaving).toBe(true);
    pending[2]!.resolve(answer("C", "dark"));
    await settle();

    expect(store.settings.language).toBe("C");
    expect(store.settings.theme).toBe("dark");
    expect(store.configSaving).toBe(false);
    expect(saves()).toHaveLength(3);
  });

  it("keeps saving after a failed save and shows the failure", async () => {
    holdSaves();
    store.settings.language = "A";
    await settle();
    pending[0]!.reject("settings.json: disk full");
    await settle();
    expect(store.backendError).toBe("settings.json: disk full");
    expect(store.settings.language).toBe("A");

    store.settings.language = "B";
    await settle();
    pending[1]!.resolve(saves()[1]);
    await settle();
    expect(saves().map((c) => c.general.language)).toEqual(["A", "B"]);
  });

  it("flushes until the save of an edit made while it waited", async () => {
    holdSaves();
    store.settings.language = "A";
    await settle();
    let flushed = false;
    const flush = store.flushConfigSaves().then(() => (flushed = true));
    await settle();
    store.settings.language = "B";
    await settle();
    // The edit's save queues behind the flush's own save.
    for (let i = 0; i < 2; i++) {
      pending[i]!.resolve(saves()[i]);
      await settle();
      expect(flushed).toBe(false);
    }
    pending[2]!.resolve(saves()[2]);
    await flush;
    expect(saves().map((c) => c.general.language)).toEqual(["A", "A", "B"]);
  });

  it("rejects a flush whose save failed", async () => {
    shell.answers.set("save_app_config", () => Promise.reject("read-only settings"));
    await expect(store.flushConfigSaves()).rejects.toBe("read-only settings");
  });

  it("saves a repaired answer exactly once more", async () => {
    // The native side holds clips to two minutes in this stand-in.
    shell.answers.set("save_app_config", (args) => {
      const config = structuredClone((args as Sent).config);
      config.recording.clipLengthSeconds = Math.min(120, Number(config.recording.clipLengthSeconds));
      return config;
    });
    store.settings.clipLength = 600;
    await settle(40);
    expect(saves().map((c) => c.recording.clipLengthSeconds)).toEqual([600, 120]);
    expect(store.settings.clipLength).toBe(120);
    expect(store.settings.advanced.bufferSeconds).toBe(120);
  });

  it("saves nothing before the back end is ready, and not the loaded values", async () => {
    const cold = new Settings();
    cold.settings.language = "early";
    await settle();
    await cold.flushConfigSaves();
    expect(saves()).toEqual([]);
    cold.disposeEffectsForTests();

    store.applyConfig({ general: { language: "loaded" } });
    await settle();
    expect(saves()).toHaveLength(1);
  });
});

describe("reading a stored configuration", () => {
  const cases: { name: string; config: Record<string, unknown>; read: (r: ReturnType<typeof readAppConfig>) => unknown; want: unknown }[] = [
    {
      name: "resolution held to its range, label from the height",
      config: { recording: { width: 100, height: 9000 } },
      read: (r) => r.settings.advanced.resolution,
      want: { w: 320, h: 4320, label: "4320p" },
    },
    { name: "cap under the floor", config: { general: { localCapGb: 5 } }, read: (r) => r.settings.localCapGb, want: 10 },
    { name: "cap not a number", config: { general: { localCapGb: "lots" } }, read: (r) => r.settings.localCapGb, want: 250 },
    { name: "cap rounded", config: { general: { localCapGb: 99.6 } }, read: (r) => r.settings.localCapGb, want: 100 },
    { name: "unknown theme", config: { general: { theme: "blue" } }, read: (r) => r.settings.theme, want: "dark" },
    { name: "unknown codec", config: { recording: { codec: "VP9" } }, read: (r) => r.settings.advanced.codec, want: "Auto" },
    {
      name: "clip length held, buffer follows",
      config: { recording: { clipLengthSeconds: 5000, bufferSeconds: 12 } },
      read: (r) => [r.settings.clipLength, r.settings.advanced.bufferSeconds],
      want: [900, 900],
    },
    {
      name: "bitrate and frame rate held",
      config: { recording: { bitrateMbps: 0, targetFps: 1000 } },
      read: (r) => [r.settings.advanced.bitrate, r.settings.advanced.targetFps],
      want: [1, 360],
    },
    { name: "empty hotkey", config: { recording: { hotkeyClip: "" } }, read: (r) => r.settings.hotkeyClip, want: "F8" },
    {
      name: "audio lists and volumes missing take the defaults, microphone overlaid",
      config: { recording: { audio: { mode: "game", microphone: { enabled: true } } } },
      read: (r) => [
        r.audio.mode,
        r.audio.app_mix.length,
        r.audio.system_volume_percent,
        r.audio.microphone.enabled,
        r.audio.microphone.volume_percent,
        r.audio.microphone.noise_gate_threshold_dbfs,
        r.audio.track_layout,
      ],
      want: ["game", 4, 100, true, 100, -45, "mixed"],
    },
    {
      name: "no cloud section gives the defaults",
      config: {},
      read: (r) => r.cloud,
      want: {
        automaticSync: false,
        syncWhileRecording: false,
        syncWhileGameRunning: false,
        maxRetryAttempts: 10,
        backupOnboardingCompleted: false,
      },
    },
  ];
  it.each(cases)("$name", ({ config, read, want }) => {
    expect(read(readAppConfig(config))).toEqual(want);
  });
});

describe("memory guard", () => {
  let store: Settings;
  beforeEach(() => {
    nativeShell();
    store = new Settings();
  });
  afterEach(() => {
    store.disposeEffectsForTests();
    removeFakeShell();
    toasts.splice(0);
  });

  const MOVED =
    "Long clips at this quality would hold ~11.0 GB in RAM, so we moved the buffer to disk to keep things light.";

  it("moves a large buffer to disk once, and Keep in RAM holds until the estimate falls and rises", async () => {
    store.settings.advanced.bitrate = 100;
    store.settings.clipLength = 900;
    await settle();
    expect(store.settings.advanced.storageMode).toBe("Files");
    expect(toasts.map((t) => [t.message, t.tone, t.action?.label])).toEqual([
      [MOVED, "warning", "Keep in RAM"],
    ]);

    runToastAction(toasts[0]!);
    await settle();
    expect(store.settings.advanced.storageMode).toBe("RAM");
    store.settings.clipLength = 600; // still ~7.3 GB: the choice holds
    await settle();
    expect(store.settings.advanced.storageMode).toBe("RAM");
    expect(toasts).toHaveLength(0);

    store.settings.clipLength = 120; // 1500 MB: at or under the limit re-arms
    await settle();
    store.settings.clipLength = 900;
    await settle();
    expect(store.settings.advanced.storageMode).toBe("Files");
    expect(toasts).toHaveLength(1);
  });

  it("leaves disk mode and small buffers alone", async () => {
    store.settings.advanced.bitrate = 100;
    store.settings.clipLength = 120;
    await settle();
    store.setRecordingStorageMode("Files");
    store.settings.clipLength = 900;
    await settle();
    expect(store.settings.advanced.storageMode).toBe("Files");
    expect(toasts).toHaveLength(0);
  });
});

describe("watermark ink", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    localStorage.clear();
    removeFakeShell();
  });

  it("reads white only as white and keeps the choice when storage refuses it", () => {
    nativeShell();
    const cases = [
      { stored: "white", want: "white" },
      { stored: "pink", want: "coral" },
      { stored: null, want: "coral" },
    ];
    for (const c of cases) {
      if (c.stored === null) localStorage.removeItem("torvexd.watermarkInk");
      else localStorage.setItem("torvexd.watermarkInk", c.stored);
      const store = new Settings();
      expect(store.settings.watermarkInk, String(c.stored)).toBe(c.want);
      store.disposeEffectsForTests();
    }

    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("storage disabled");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("storage disabled");
    });
    const store = new Settings();
    expect(store.settings.watermarkInk).toBe("coral");
    store.setWatermarkInk("white");
    expect(store.settings.watermarkInk).toBe("white");
    store.disposeEffectsForTests();
  });
});
