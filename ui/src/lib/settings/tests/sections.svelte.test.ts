// The hotkeys, app and storage sections on the page root against the fake
// shell: the hotkey field takes keys only while capturing, the helper card
// follows the native status event, the autostart switch reads before it
// writes, and the storage limit holds what is typed.

import { flushSync, mount, unmount } from "svelte";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import App from "../../../App.svelte";
import { type FakeShell, removeFakeShell } from "../../backend/tests/fakeShell";
import { app } from "../../store/index.svelte";
import { defaultAudioConfig, defaultSettings } from "../../store/settings.svelte";
import { nativeShell, settle } from "../../store/tests/fixture";
import ClipKeyCapture from "../ClipKeyCapture.svelte";

const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector(selector) as T | null;
const byLabel = <T extends Element = HTMLElement>(label: string) => q<T>(`[aria-label="${label}"]`);
const buttonNamed = (text: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) ?? null;
const key = (target: EventTarget, k: string, code: string, init: KeyboardEventInit = {}) => {
  target.dispatchEvent(new KeyboardEvent("keydown", { key: k, code, bubbles: true, cancelable: true, ...init }));
  flushSync();
};
const text = () => document.body.textContent ?? "";
const HELPER = { installed: true, updateRequired: false, legacyTasks: false, enabled: true, active: true };

describe("settings sections", () => {
  let shell: FakeShell;
  let root: ReturnType<typeof mount>;

  async function open(section: string) {
    app.settingsSection = section;
    flushSync();
    await settle();
  }

  beforeAll(() => {
    shell = nativeShell();
    Element.prototype.scrollIntoView = function () {};
  });
  afterAll(() => removeFakeShell());

  beforeEach(async () => {
    app.settings = defaultSettings();
    app.audioConfig = defaultAudioConfig();
    app.backendReady = true;
    app.settingsSection = "recording";
    shell.answers.set("input_host_status", () => ({ ...HELPER, enabled: false, active: false }));
    root = mount(App, { target: document.body, props: { start: false } });
    app.stage = "app";
    app.view = "settings";
    app.showBackupOnboarding = false;
    app.showStorageSense = false;
    await settle();
    shell.calls.length = 0;
    shell.services.length = 0;
  });
  afterEach(() => {
    unmount(root);
    document.body.innerHTML = "";
    app.stage = "checking";
  });

  it("takes keys only while capturing, refuses clashes and stores the capture", async () => {
    await open("hotkeys");
    const field = byLabel("Save a clip: F8")!;
    const search = byLabel<HTMLInputElement>("Search settings")!;
    // Typing elsewhere, or on the field before "Change", starts nothing.
    key(search, "k", "KeyK", { ctrlKey: true, shiftKey: true });
    key(field, "k", "KeyK", { ctrlKey: true, shiftKey: true });
    expect(app.settings.hotkeyClip).toBe("F8");
    expect(text()).not.toContain("Press keys…");

    buttonNamed("Change")!.click();
    flushSync();
    const capturing = byLabel("Save a clip: press keys")!;
    expect(document.activeElement).toBe(capturing);
    key(capturing, "Control", "ControlLeft", { ctrlKey: true });
    key(capturing, "Shift", "ShiftLeft", { ctrlKey: true, shiftKey: true });
    expect(text()).toContain("Ctrl + Shift + …");
    key(capturing, "B", "KeyB", { ctrlKey: true, shiftKey: true });
    expect(text()).toContain("Conflict: Already used for Pause or resume recording. Pick a different key.");
    expect(text()).toContain("Press keys…");
    key(capturing, "1", "Numpad1");
    expect(text()).toContain("Torvexd can't use Num 1.");
    // A captured key stays in the field: the page's own keys never see it.
    let seen = 0;
    const count = () => seen++;
    window.addEventListener("keydown", count);
    key(capturing, "K", "KeyK", { ctrlKey: true, shiftKey: true });
    window.removeEventListener("keydown", count);
    expect(seen).toBe(0);
    expect(app.settings.hotkeyClip).toBe("Ctrl+Shift+K");
    expect(byLabel("Save a clip: Ctrl+Shift+K")).not.toBeNull();

    buttonNamed("Change")!.click();
    flushSync();
    key(byLabel("Save a clip: press keys")!, "F10", "F10", { altKey: true });
    expect(app.settings.hotkeyClip).toBe("Alt+F10");
    expect(text()).toContain(
      "Heads up: NVIDIA overlay uses Alt+F10 to save a replay. Both will fire when you press it.",
    );
    buttonNamed("Change")!.click();
    flushSync();
    key(byLabel("Save a clip: press keys")!, "Escape", "Escape");
    expect(app.settings.hotkeyClip).toBe("Alt+F10");
  });

  it("reads the helper's status only, and follows its native event", async () => {
    app.settingsSection = "hotkeys";
    flushSync();
    q<HTMLButtonElement>(".disclosure button")!.click();
    flushSync();
    await settle();
    expect(text()).toContain("Off");
    expect(shell.calls.map((c) => c.name).filter((n) => n.includes("input_host"))).toEqual(["input_host_status"]);
    shell.emit("torvex://input-host-status", HELPER);
    flushSync();
    expect(text()).toContain("On and working");
    shell.emit("torvex://input-host-status", { ...HELPER, active: false });
    flushSync();
    expect(text()).toContain("On, but not running right now");
    // A failed read clears the status and shows why.
    shell.answers.set("input_host_status", () => Promise.reject(new Error("helper gone")));
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(text()).toContain("helper gone");
    expect(text()).not.toContain("On, but not running right now");
  });

  it("reads autostart before any write, and never saves it with the settings", async () => {
    let answer!: (on: boolean) => void;
    shell.serviceAnswers.set("autostart.is_enabled", () => new Promise<boolean>((r) => (answer = r)));
    shell.serviceAnswers.set("app.version", () => "0.8.0");
    await open("general");
    const sw = byLabel<HTMLButtonElement>("Open Torvexd when Windows starts")!;
    expect(sw.disabled).toBe(true);
    sw.click();
    flushSync();
    answer(true);
    await settle();
    expect(sw.getAttribute("aria-checked")).toBe("true");
    sw.click();
    await settle();
    const autostartCalls = shell.services.map((c) => c.name).filter((n) => n.startsWith("autostart."));
    expect(autostartCalls).toEqual(["autostart.is_enabled", "autostart.disable"]);
    expect(text()).toContain("v0.8.0");
    expect(shell.named("save_app_config")).toHaveLength(0);
  });

  it("holds the storage limit to its range and shows the held value", async () => {
    await open("storage");
    const field = byLabel<HTMLInputElement>("Storage limit in GB")!;
    for (const [typed, held] of [
      ["5", 10],
      ["12345", 10_000],
    ] as const) {
      field.value = typed;
      field.dispatchEvent(new Event("change", { bubbles: true }));
      flushSync();
      expect(app.settings.localCapGb).toBe(held);
      expect(field.value).toBe(String(held));
    }
  });

  it("an unplugged default folder shows the banner and disables its actions", async () => {
    const GiB = 1024 ** 3;
    const folder = (over: Record<string, unknown>) => ({
      id: "builtin",
      path: "/data/clips",
      label: "App data folder",
      isActive: false,
      isDefault: true,
      available: true,
      clipCount: 3,
      usedBytes: GiB,
      freeBytes: 50 * GiB,
      totalBytes: 100 * GiB,
      ...over,
    });
    shell.answers.set("list_storage_locations", () => [
      folder({}),
      folder({ id: "usb", path: "/media/usb", label: "USB drive", isActive: true, isDefault: false, available: false, totalBytes: 0, freeBytes: 0, clipCount: 12 }),
    ]);
    await open("storage");
    expect(q("[role=alert]")?.textContent).toContain("USB drive isn't connected");
    expect(q("[role=alert]")?.textContent).toContain(
      "Plug the drive back in to play its clips. Nothing was deleted. New clips can't save until it's back or you pick another default below.",
    );
    const usb = byLabel("USB drive")!;
    const buttons = [...usb.querySelectorAll("button")].map((b) => [b.textContent?.trim(), b.disabled]);
    expect(buttons).toEqual([
      ["Open folder", true],
      ["Stop using", false],
    ]);
    expect(usb.textContent).toContain("Free space unknown");
    expect(usb.querySelector(".drive")).toBeNull();
    // The connected folder keeps its own actions.
    const builtIn = byLabel("App data folder")!;
    expect([...builtIn.querySelectorAll("button")].map((b) => b.textContent?.trim())).toEqual([
      "Make default",
      "Move all clips here",
      "Open folder",
    ]);
    shell.answers.set("list_storage_locations", () => []);
  });

  it("the first-run capture confirms the current key and refuses a bare letter", async () => {
    const target = document.createElement("div");
    document.body.append(target);
    app.settings.clipLength = 45;
    const capture = mount(ClipKeyCapture, { target, props: { size: "medium" } });
    flushSync();
    key(window, "F8", "F8");
    expect(target.textContent).toContain("That's the key. In a game it saves the last 45 seconds.");
    buttonNamed("Change key")!.click();
    flushSync();
    expect(target.textContent).toContain("Escape keeps F8.");
    key(window, "h", "KeyH");
    expect(target.textContent).toContain("Add Ctrl, Shift or Alt so typing in chat doesn't save clips.");
    expect(app.settings.hotkeyClip).toBe("F8");
    key(window, "g", "KeyG", { ctrlKey: true });
    await settle();
    expect(app.settings.hotkeyClip).toBe("Ctrl+G");
    expect(shell.named("save_app_config").at(-1)?.args).toMatchObject({ config: { recording: { hotkeyClip: "Ctrl+G" } } });
    unmount(capture);
  });
});
