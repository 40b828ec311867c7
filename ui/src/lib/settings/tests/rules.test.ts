// @vitest-environment node
// The settings screens' rules as tables: search and its index, the radio
// group's keys, the video and audio rules and the restart comparison.

import { describe, expect, it } from "vitest";
import type { CapabilityReport } from "../../backend/types";
import type { CaptureSource } from "../../store/base.svelte";
import { defaultAudioConfig, defaultSettings, type AudioConfig } from "../../store/settings.svelte";
import { capability, encoder } from "../../store/tests/fixture";
import {
  addApp,
  appCandidates,
  boostText,
  calibratedThreshold,
  chooseMode,
  clipSummary,
  levelText,
  MAX_APP_MIX_ROWS,
  meterFill,
  updateApp,
} from "../audio";
import { AUDIO_TEXT } from "../audioTexts";
import { stepChoice, tabStop } from "../choice";
import { DISCLOSURES, FRAME_TEXT, SECTIONS } from "../frameTexts";
import { audioConfigText, settingsOutdated } from "../restart";
import { SETTINGS_INDEX, searchSettings } from "../search";
import {
  activePreset,
  applyPreset,
  clipLengthLabel,
  encoderLoad,
  estimates,
  evenSize,
  exactClipLength,
  formatReasons,
  HEIGHT_RANGE,
  nearestStop,
  QUALITY_PRESETS,
  sizeText,
  WIDTH_RANGE,
} from "../video";

const labels = (query: string) => searchSettings(query).map((e) => e.label);

describe("settings search", () => {
  it("ranks label starts before label matches before keyword-only matches", () => {
    expect(labels("mic").slice(0, 3)).toEqual(["Microphone", "Mic test", "Mic boost"]);
    // "mic" occurs only inside another word of HDR's keywords: last.
    expect(labels("mic").at(-1)).toBe("HDR");
    expect(labels("  MIC   test ")[0]).toBe("Mic test");
  });

  it("keeps index order on ties and requires every word", () => {
    const memory = labels("memory");
    expect(memory).toEqual(["File size and memory", "Free memory when closed to tray", "Where the replay is kept"]);
    expect(labels("discord")).toEqual(["Show on Discord", "Voice chat apps", "Connected accounts", "Help and support"]);
    expect(labels("video bitrate")).toEqual(["Bitrate"]);
    expect(labels("bitrate zzz")).toEqual([]);
  });

  it("gives nothing for a blank query, and the none text when nothing matches", () => {
    expect(searchSettings("")).toEqual([]);
    expect(searchSettings("   \t")).toEqual([]);
    expect(searchSettings("zzz")).toEqual([]);
    expect(FRAME_TEXT.noResults).toBe("Nothing matches. Try “fps”, “mic” or “discord”.");
  });

  it("indexes 43 unique settings over every section and disclosure", () => {
    const ids = SETTINGS_INDEX.map((e) => e.id);
    expect(ids).toHaveLength(43);
    expect(new Set(ids).size).toBe(43);
    expect(new Set(SETTINGS_INDEX.map((e) => e.section))).toEqual(new Set(SECTIONS.map((s) => s.id)));
    expect(new Set(SETTINGS_INDEX.flatMap((e) => (e.disclosure ? [e.disclosure] : [])))).toEqual(
      new Set(Object.keys(DISCLOSURES)),
    );
    expect(SECTIONS.map((s) => s.label)).toEqual([
      "Video quality",
      "Audio",
      "Hotkeys",
      "Auto-record",
      "Storage",
      "Sharing",
      "Account",
      "App",
    ]);
  });
});

describe("radio group keys", () => {
  const opts = (...disabled: boolean[]) => disabled.map((d, i) => ({ value: i, disabled: d }));
  it.each([
    ["next", opts(false, false, false), 0, 1, 1],
    ["wraps forward", opts(false, false, false), 2, 1, 0],
    ["wraps back", opts(false, false, false), 0, -1, 2],
    ["skips a disabled option", opts(false, true, false), 0, 1, 2],
    ["skips a disabled one while wrapping", opts(true, false, false), 2, 1, 1],
    ["stays when it is the only enabled one", opts(true, false, true), 1, 1, 1],
  ] as const)("%s", (_, options, from, step, to) => {
    expect(stepChoice(options, from, step)).toBe(to);
  });

  it("gives one tab stop: the checked option, else the first enabled", () => {
    expect(tabStop(opts(false, false, false), 2)).toBe(2);
    expect(tabStop(opts(true, false, false), 0)).toBe(1);
    expect(tabStop(opts(true, false, false), null as unknown as number)).toBe(1);
    expect(tabStop(opts(false, false, true), 2)).toBe(0);
  });
});

describe("video quality rules", () => {
  it("labels clip lengths and finds the nearest stop, the earlier on a tie", () => {
    expect([15, 59, 60, 90, 125, 900].map(clipLengthLabel)).toEqual(["15s", "59s", "1m", "1m 30s", "2m 5s", "15m"]);
    expect([15, 22, 23, 45, 46, 90, 240, 450, 750, 900].map(nearestStop)).toEqual([0, 0, 1, 1, 2, 2, 4, 5, 6, 7]);
  });

  it.each([
    ["0 min 5 s", 0, 5, 30, 15],
    ["16 min", 16, 0, 30, 900],
    ["15 min 59 s", 15, 59, 30, 900],
    ["2 min 30.4 s", 2, 30.4, 30, 150],
    ["negative", -3, -10, 30, 15],
    ["empty seconds", 1, "", 30, 60],
    ["non-numeric keeps the current part", "abc", 20, 95, 80],
    ["huge", 1e12, 1e12, 30, 900],
  ] as const)("exact fields: %s", (_, m, s, current, want) => {
    expect(exactClipLength(m, s, current)).toBe(want);
  });

  it.each([
    [1921, WIDTH_RANGE, 1920, 1922],
    [1919.2, WIDTH_RANGE, 1920, 1920],
    [100, HEIGHT_RANGE, 1080, 240],
    [99999, WIDTH_RANGE, 1920, 7680],
    ["x", HEIGHT_RANGE, 1081, 1082],
    [-5, WIDTH_RANGE, 1920, 320],
  ] as const)("even size %s", (raw, range, current, want) => {
    expect(evenSize(raw, range, current)).toBe(want);
  });

  it("shows sizes in MB below 1,024, GB below 10,240, none from there", () => {
    expect([0.2, 1023, 1024, 10_239, 10_240].map(sizeText)).toEqual(["1 MB", "1023 MB", "1.0 GB", "10.0 GB", null]);
    expect(estimates(12, 30, "RAM")).toEqual({
      clipMb: 45,
      hourText: "5.3 GB",
      memoryLabel: "Memory while recording",
      memoryMb: 125,
    });
    expect(estimates(100, 900, "Files")).toMatchObject({ clipMb: 11_250, memoryLabel: "Memory (replay on disk)", memoryMb: 80 });
  });

  it("grades the encoder load at its boundaries", () => {
    // 0.25 and 0.6 of the scale exactly, and a pixel more.
    const at = (share: number) => [1, Math.round(share * 2_073_600_000)] as const;
    const level = (share: number, enc: "GPU" | "Compatibility", extra = 0) => {
      const [w, px] = at(share);
      return encoderLoad(w, px + extra, 1, enc).level;
    };
    expect([level(0.25, "GPU"), level(0.25, "GPU", 1), level(0.6, "GPU"), level(0.6, "GPU", 1)]).toEqual([
      "Light",
      "Moderate",
      "Moderate",
      "Heavy",
    ]);
    expect([level(0.25, "Compatibility"), level(0.25, "Compatibility", 1), level(0.6, "Compatibility", 1)]).toEqual([
      "Moderate",
      "Heavy",
      "Heavy",
    ]);
    expect(encoderLoad(1920, 1080, 60, "GPU")).toMatchObject({ level: "Light", bars: 1 });
  });

  it("offers formats by the capability report", () => {
    const report = (encoders: object[]) => capability(encoders) as CapabilityReport;
    expect(formatReasons(null, "GPU")).toEqual({
      Auto: null,
      "H.264": null,
      HEVC: null,
      AV1: "Not available for sharing yet",
    });
    const cant = "Your graphics card can't record this format";
    const nvencHevc = report([encoder("nvenc", true, ["h264", "HEVC"]), encoder("media_foundation", true, ["h264"])]);
    expect(formatReasons(nvencHevc, "GPU").HEVC).toBeNull();
    // Compatibility counts only the Media Foundation adapters.
    expect(formatReasons(nvencHevc, "Compatibility").HEVC).toBe(cant);
    expect(formatReasons(report([encoder("media_foundation", true, [])]), "Compatibility").HEVC).toBeNull();
    expect(formatReasons(report([encoder("nvenc", false, ["hevc"])]), "GPU").HEVC).toBe(cant);
    expect(formatReasons(report([]), "GPU").HEVC).toBe(cant);
  });

  it("counts a preset active only with automatic bitrate and its size and rate", () => {
    const s = defaultSettings();
    const high = QUALITY_PRESETS.find((p) => p.id === "High")!;
    applyPreset(s, high);
    expect(activePreset(s)?.id).toBe("High");
    s.advanced.targetFps = 120;
    expect(activePreset(s)).toBeNull();
    applyPreset(s, high);
    expect([s.quality, s.advanced.resolution, s.advanced.targetFps, s.advanced.bitrateAuto]).toEqual([
      "High",
      { w: 2560, h: 1440, label: "1440p" },
      60,
      true,
    ]);
    s.advanced.bitrateAuto = false;
    expect(activePreset(s)).toBeNull();
  });
});

describe("the restart banner's comparison", () => {
  // The running configuration as the recorder writes it: its own key order,
  // the game's process filled in.
  function running(s = defaultSettings(), audio: AudioConfig = defaultAudioConfig()) {
    const { microphone, ...rest } = audio;
    return {
      source_id: "wgc://monitor/1",
      mode: "screen",
      target_fps: s.advanced.targetFps,
      resolution: { width: s.advanced.resolution.w, height: s.advanced.resolution.h },
      bitrate_mbps: s.advanced.bitrate,
      buffer_seconds: s.clipLength,
      encoder: "auto",
      codec: "auto",
      segment_seconds: 1,
      storage_mode: "ram",
      // Keys reversed: the comparison must not depend on their order.
      audio: Object.fromEntries(
        Object.entries({ ...rest, microphone: { ...microphone, push_to_talk_hotkey: null }, target_process_id: 4242 }).reverse(),
      ),
      capture_method: "auto",
    };
  }

  it("shows nothing for a recording just started, whatever the key order", () => {
    expect(settingsOutdated(running(), defaultSettings(), defaultAudioConfig())).toBe(false);
    expect(settingsOutdated(null, defaultSettings(), defaultAudioConfig())).toBe(false);
  });

  it.each([
    ["frame rate", (s: ReturnType<typeof defaultSettings>) => (s.advanced.targetFps = 120)],
    ["width", (s: ReturnType<typeof defaultSettings>) => (s.advanced.resolution.w = 1280)],
    ["bitrate", (s: ReturnType<typeof defaultSettings>) => (s.advanced.bitrate = 40)],
    ["clip length", (s: ReturnType<typeof defaultSettings>) => (s.clipLength = 60)],
    ["encoder", (s: ReturnType<typeof defaultSettings>) => (s.advanced.encoder = "Compatibility")],
    ["codec", (s: ReturnType<typeof defaultSettings>) => (s.advanced.codec = "HEVC")],
    ["storage", (s: ReturnType<typeof defaultSettings>) => (s.advanced.storageMode = "Files")],
    ["capture", (s: ReturnType<typeof defaultSettings>) => (s.advanced.captureMethod = "dxgi")],
  ])("a changed %s shows it", (_, change) => {
    const s = defaultSettings();
    change(s);
    expect(settingsOutdated(running(), s, defaultAudioConfig())).toBe(true);
  });

  it("compares audio as text, the running process id counted as null only when the settings have none", () => {
    const audio = defaultAudioConfig();
    audio.microphone.volume_percent = 50;
    expect(settingsOutdated(running(), defaultSettings(), audio)).toBe(true);
    const pinned = defaultAudioConfig();
    pinned.target_process_id = 77;
    expect(settingsOutdated(running(), defaultSettings(), pinned)).toBe(true);
    pinned.target_process_id = 4242;
    expect(settingsOutdated(running(), defaultSettings(), pinned)).toBe(false);
    expect(audioConfigText({})).toBe(audioConfigText({ microphone: {} }));
  });
});

describe("audio rules", () => {
  const source = (over: Partial<CaptureSource>): CaptureSource => ({
    id: "x",
    kind: "window",
    name: "Title",
    subtitle: "",
    recognized: false,
    thumbHue: 0,
    reasons: [],
    ...over,
  });

  it("calibrates the gate from the 90th percentile plus 12 dB, held to -55..-25", () => {
    const quiet = Array.from({ length: 10 }, (_, i) => -80 - i).concat([-75]); // p90 index 9 of 11
    expect(calibratedThreshold([-75])).toBe(-55);
    expect(calibratedThreshold(quiet)).toBe(-55);
    expect(calibratedThreshold([-30, -30, -30])).toBe(-25);
    expect(calibratedThreshold([-50, -49.6, -60, -70, -52, -51, -48, -55, -58, -53])).toBe(-36);
    expect(calibratedThreshold([-100, -100])).toBe(-55);
    expect(calibratedThreshold([])).toBeNull();
    expect(calibratedThreshold([NaN, Infinity, -Infinity])).toBeNull();
  });

  it("reads levels, fills meters and writes the boost", () => {
    expect([-100, -120, null, -20.4, 0].map((v) => levelText(v))).toEqual(["-∞ dB", "-∞ dB", "-∞ dB", "-20 dB", "0 dB"]);
    expect([-100, -60, -30, 0, 5].map((v) => meterFill(v))).toEqual([0, 0, 0.5, 1, 1]);
    expect([600, 0, -1200].map(boostText)).toEqual(["+6 dB", "0 dB", "-12 dB"]);
  });

  it("lists open apps that could be added, one each, sorted by label", () => {
    const rows = defaultAudioConfig().app_mix;
    const sources = [
      source({ processName: "mumble.exe", name: "Mumble" }),
      source({ processName: "Discord.exe", name: "Discord" }),
      source({ processName: "torvexd.exe", name: "Torvexd" }),
      source({ processName: "unknown.exe", name: "?" }),
      source({ processName: "Zoom.EXE", name: "Zoom Meeting" }),
      source({ processName: "zoom.exe", name: "Zoom again" }),
      source({ processName: "game.exe", name: "A game", kind: "game" }),
      source({ processName: "tool", name: "No extension" }),
      source({ processName: "Audacity.exe", name: "Audacity" }),
    ];
    expect(appCandidates(sources, rows)).toEqual([
      { processName: "Audacity.exe", label: "Audacity", title: "Audacity" },
      { processName: "mumble.exe", label: "Mumble", title: "Mumble" },
      { processName: "Zoom.EXE", label: "Zoom", title: "Zoom Meeting" },
    ]);
  });

  it("keeps included names to rows that are on above 0, and forces one track outside game only", () => {
    const audio = defaultAudioConfig();
    audio.mode = "target_process_tree";
    audio.track_layout = "separate";
    audio.app_mix = [];
    chooseMode(audio, "target_process_tree_plus_apps");
    expect(audio.app_mix).toHaveLength(4);
    expect(audio.track_layout).toBe("mixed");
    expect(audio.include_process_names).toEqual(["Discord.exe", "ts3client_win64.exe", "TeamSpeak.exe"]);
    updateApp(audio, 0, { volume_percent: 0 });
    updateApp(audio, 3, { enabled: true });
    expect(audio.include_process_names).toEqual(["ts3client_win64.exe", "TeamSpeak.exe", "Spotify.exe"]);
    expect(audio.app_mix).toHaveLength(4);
    updateApp(audio, 3, { volume_percent: 512.4 });
    expect(audio.app_mix[3]!.volume_percent).toBe(200);
  });

  it("adds an app on at 100 until 16 rows", () => {
    const audio = defaultAudioConfig();
    const app = (n: number) => ({ processName: `app${n}.exe`, label: `App${n}`, title: "" });
    expect(addApp(audio, { processName: "discord.exe", label: "Discord", title: "" })).toBe(false);
    for (let n = audio.app_mix.length; n < MAX_APP_MIX_ROWS; n++) expect(addApp(audio, app(n))).toBe(true);
    expect(audio.app_mix.at(-1)).toEqual({ process_name: "app15.exe", label: "App15", enabled: true, volume_percent: 100 });
    expect(addApp(audio, app(99))).toBe(false);
    expect(audio.app_mix).toHaveLength(16);
  });

  it("says what the next clips include", () => {
    const game = source({ kind: "game", name: "Apex Legends", processId: 7 });
    const screen = source({ kind: "monitor", name: "Display 1" });
    const audio = defaultAudioConfig();
    const say = (src: CaptureSource | null) => {
      const s = clipSummary(audio, src);
      return [s.items.map((i) => (i.note ? `${i.label} (${i.note})` : i.label)), s.footnote];
    };
    expect(say(game)).toEqual([["Everything on your PC"], AUDIO_TEXT.micOffNote]);
    audio.mode = "target_process_tree";
    expect(say(screen)).toEqual([["Everything on your PC (No game window picked yet)"], AUDIO_TEXT.wholeScreen]);
    expect(say(source({ name: "Notes", processId: 9 }))[0]).toEqual(["Game"]);
    audio.mode = "target_process_tree_plus_apps";
    audio.microphone.enabled = true;
    audio.app_mix[1]!.enabled = false;
    expect(say(game)).toEqual([
      ["Apex Legends", "Discord (when it's open)", "TeamSpeak (when it's open)", "Your mic (background noise removed)"],
      null,
    ]);
    audio.microphone.noise_suppression_enabled = false;
    expect(say(game)[0]).toContain("Your mic");
  });
});
