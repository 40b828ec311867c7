// The settings view on the page root against the fake shell: autosave with
// fake timers, search and its keys, the sync link, the mic test following
// the recorder and the gate calibration.

import { flushSync, mount, tick, unmount } from "svelte";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import App from "../../../App.svelte";
import { type FakeShell, removeFakeShell } from "../../backend/tests/fakeShell";
import { app } from "../../store/index.svelte";
import { defaultAudioConfig, defaultSettings } from "../../store/settings.svelte";
import { nativeShell, settle } from "../../store/tests/fixture";
import { FRAME_TEXT } from "../frameTexts";
import { settingsView } from "../view.svelte";

const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector(selector) as T | null;
const byLabel = <T extends Element = HTMLElement>(label: string) => q<T>(`[aria-label="${label}"]`);
const status = () => q(".settings .status")?.textContent?.trim();
const press = (target: EventTarget, key: string, init: KeyboardEventInit = {}) => {
  target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init }));
  flushSync();
};
const click = (el: Element | null) => {
  expect(el).not.toBeNull();
  (el as HTMLElement).click();
  flushSync();
};

describe("the settings view", () => {
  let shell: FakeShell;
  let root: ReturnType<typeof mount>;

  beforeAll(() => {
    shell = nativeShell();
    shell.answers.set("list_microphones", () => [{ id: "mic-1", name: "Headset", is_default: true }]);
    Element.prototype.scrollIntoView = function () {};
  });
  afterAll(() => removeFakeShell());

  beforeEach(async () => {
    app.settings = defaultSettings();
    app.audioConfig = defaultAudioConfig();
    app.recording = false;
    app.backendReady = true;
    settingsView.query = "";
    for (const id of Object.keys(settingsView.open)) settingsView.open[id as keyof typeof settingsView.open] = false;
    app.settingsSection = "recording";
    root = mount(App, { target: document.body, props: { start: false } });
    app.user = { id: "u1", email: "sam@example.com" } as typeof app.user;
    app.stage = "app";
    app.view = "settings";
    app.showBackupOnboarding = false;
    app.showStorageSense = false;
    await settle();
    shell.calls.length = 0;
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    unmount(root);
    document.body.innerHTML = "";
    app.stage = "checking";
  });

  it("saves once 250 ms after the last of ten slider moves, and the status line follows", async () => {
    settingsView.open.video = true;
    app.settings.advanced.bitrateAuto = false;
    flushSync();
    await new Promise((r) => setTimeout(r, 300));
    await app.flushConfigSaves();
    await settle();
    vi.useFakeTimers();
    const persist = vi.spyOn(app, "persistConfig");
    const slider = byLabel<HTMLInputElement>("Bitrate")!;
    expect(status()).toContain(FRAME_TEXT.saved);
    for (let i = 0; i < 10; i++) {
      slider.value = String(20 + i * 5);
      slider.dispatchEvent(new Event("input", { bubbles: true }));
      flushSync();
      vi.advanceTimersByTime(20);
    }
    expect(status()).toBe(FRAME_TEXT.saving);
    vi.advanceTimersByTime(249 - 20);
    expect(persist).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(persist).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
    await settle();
    await app.flushConfigSaves();
    await settle();
    expect(status()).toContain(FRAME_TEXT.saved);
    const saves = shell.named("save_app_config");
    expect((saves.at(-1)!.args as { config: { recording: { bitrateMbps: number } } }).config.recording.bitrateMbps).toBe(65);
  });

  it("shows a failed save through the store's error, and the next edit still saves", async () => {
    shell.answers.set("save_app_config", () => Promise.reject(new Error("disk full")));
    app.settings.clipLength = 60;
    flushSync();
    await new Promise((r) => setTimeout(r, 300));
    await settle();
    expect(app.backendError).toContain("disk full");
    shell.answers.set("save_app_config", (args) => (args as { config: unknown }).config);
    const before = shell.named("save_app_config").length;
    app.settings.clipLength = 90;
    flushSync();
    await new Promise((r) => setTimeout(r, 300));
    await settle();
    expect(shell.named("save_app_config").length).toBeGreaterThan(before);
    // A loaded machine may answer the save after the wait above.
    await vi.waitFor(() => expect(status()).toContain(FRAME_TEXT.saved));
  });

  it("searches on Ctrl+F, moves through results and reveals the first on Enter", async () => {
    const field = byLabel<HTMLInputElement>("Search settings")!;
    press(window, "f", { ctrlKey: true });
    expect(document.activeElement).toBe(field);
    field.value = "zzz";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    expect(q(".results")?.textContent).toContain(FRAME_TEXT.noResults);
    field.value = "mic";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    expect(q(".results .count")?.textContent).toBe("4 settings");
    press(field, "ArrowDown");
    const results = [...document.querySelectorAll<HTMLButtonElement>(".results li button")];
    expect(document.activeElement).toBe(results[0]);
    press(results[0]!, "ArrowDown");
    expect(document.activeElement).toBe(results[1]);
    press(results[1]!, "ArrowUp");
    press(results[0]!, "ArrowUp");
    expect(document.activeElement).toBe(field);
    press(field, "Escape");
    expect(settingsView.query).toBe("");
    expect(byLabel("Settings sections")).not.toBeNull();

    field.value = "bitrate";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    press(field, "Enter");
    await settle();
    await tick();
    expect(settingsView.open.video).toBe(true);
    expect(settingsView.query).toBe("");
    const row = document.getElementById("set-bitrate")!;
    expect(row.classList.contains("flash")).toBe(true);
    expect(document.activeElement?.getAttribute("role")).toBe("switch");
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Automatic bitrate");
  });

  it("lands a sync link on Account, and moves a radio group by its arrow keys", async () => {
    app.settingsSection = "sync";
    flushSync();
    await settle();
    expect(app.settingsSection).toBe("account");
    expect(q('nav[aria-label="Settings sections"] [aria-current="page"]')?.textContent?.trim()).toBe("Account");
    click(q('nav[aria-label="Settings sections"] li:first-child button'));
    await settle();
    const rates = byLabel("Frame rate")!;
    const radios = [...rates.querySelectorAll<HTMLButtonElement>("[role=radio]")];
    expect(radios.filter((r) => r.tabIndex === 0).map((r) => r.textContent?.trim())).toEqual(["60 fps"]);
    radios[1]!.focus();
    press(radios[1]!, "ArrowLeft");
    expect(app.settings.advanced.targetFps).toBe(30);
    press(document.activeElement!, "ArrowLeft");
    expect(app.settings.advanced.targetFps).toBe(360);
    expect(document.activeElement).toBe(radios.at(-1));
    // AV1 is disabled: the format group skips it.
    settingsView.open.video = true;
    flushSync();
    const formats = [...byLabel("Video format")!.querySelectorAll<HTMLButtonElement>("[role=radio]")];
    expect(formats.map((f) => f.disabled)).toEqual([false, false, false, true]);
    formats[2]!.focus();
    press(formats[2]!, "ArrowRight");
    expect(app.settings.advanced.codec).toBe("Auto");
  });

  it("runs the mic test while not recording, and calibrates from what it heard", async () => {
    app.settingsSection = "audio";
    app.audioConfig.microphone.enabled = true;
    flushSync();
    await settle();
    expect(shell.named("start_mic_monitor")).toHaveLength(1);
    const meters = () => [...document.querySelectorAll(".meter-value")].map((m) => m.textContent);
    expect(meters()).toEqual(["-∞ dB", "-∞ dB"]);
    vi.useFakeTimers();
    click(q(".calibrate button"));
    expect(q(".calibrate button")?.textContent).toBe("Listening, stay quiet…");
    for (const raw of [-80, -75, -70, -79, -78, -77, -76, -74, -73, -72]) {
      shell.emit("mic-monitor-level", { rawDbfs: raw, processedDbfs: -100 });
    }
    flushSync();
    expect(meters()).toEqual(["-72 dB", "-∞ dB"]);
    vi.advanceTimersByTime(2500);
    flushSync();
    // p90 of the ten is -70: -58, held to -55.
    expect(app.audioConfig.microphone.noise_gate_threshold_dbfs).toBe(-55);
    // No levels at all: nothing changes.
    app.audioConfig.microphone.noise_gate_threshold_dbfs = -40;
    flushSync();
    click(q(".calibrate button"));
    vi.advanceTimersByTime(2500);
    flushSync();
    expect(app.audioConfig.microphone.noise_gate_threshold_dbfs).toBe(-40);
    vi.useRealTimers();

    app.recording = true;
    flushSync();
    await settle();
    expect(shell.named("stop_mic_monitor")).toHaveLength(1);
    expect(q(".calibrate button")?.hasAttribute("disabled")).toBe(true);
    app.recording = false;
    flushSync();
    await settle();
    expect(shell.named("start_mic_monitor")).toHaveLength(2);
  });

  it("offers open apps, shows the none text when the listing fails, and keeps built-ins", async () => {
    app.settingsSection = "audio";
    flushSync();
    click(byLabel("Game and voice chat"));
    await settle();
    const rows = () => [...document.querySelectorAll(".apps li")].map((li) => li.getAttribute("aria-label"));
    expect(rows()).toEqual(["Discord", "TeamSpeak 3", "TeamSpeak", "Spotify"]);
    expect([...document.querySelectorAll(".apps li button")].map((b) => b.getAttribute("aria-label"))).toEqual([
      "Remove Spotify",
    ]);
    shell.answers.set("list_capture_sources", () => Promise.reject(new Error("no windows")));
    click([...document.querySelectorAll("button")].find((b) => b.textContent === "Add an app")!);
    await settle();
    expect(document.body.textContent).toContain("No other apps have a window open.");
    shell.answers.set("list_capture_sources", () => [
      { id: "w1", kind: "window", name: "Mumble", subtitle: "", recognized: false, process_name: "mumble.exe" },
      { id: "w2", kind: "window", name: "Discord", subtitle: "", recognized: false, process_name: "Discord.exe" },
    ]);
    click([...document.querySelectorAll("button")].find((b) => b.textContent === "Add an app")!);
    await settle();
    click(byLabel("Mumble"));
    expect(rows().at(-1)).toBe("Mumble");
    expect(app.audioConfig.include_process_names).toContain("mumble.exe");
  });
});
