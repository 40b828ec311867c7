// @vitest-environment node
// Rules of the hotkeys, storage, sharing, account and app sections as
// tables: key capture and checks, the helper badge, the drive bar and room
// count, the corner radio, the backup line, the update card, deletion.

import { describe, expect, it } from "vitest";
import type { CloudSyncStatus, StorageLocation } from "../../backend/types";
import { backupStatusLine, canDeleteAccount, updateCard, type UpdateState } from "../account";
import {
  captureHotkey,
  clipKeyAnswer,
  helperBadge,
  hotkeyCaps,
  hotkeyIssue,
  type HelperStatus,
  type KeyPress,
  sameHotkey,
} from "../hotkeys";
import { pickLayouts } from "../../shell/layouts";
import { cornerMove } from "../sharing";
import { driveParts, limitEntry, moveOfferText, roomCount, stopUsingText, unavailableBanner, usageLine } from "../storage";

const press = (code: string, key: string, mods = ""): KeyPress => ({
  code,
  key,
  ctrlKey: mods.includes("c"),
  shiftKey: mods.includes("s"),
  altKey: mods.includes("a"),
  metaKey: mods.includes("m"),
});
const refusedText = (name: string) =>
  `Torvexd can't use ${name}. Pick an F-key, a letter or a number, with or without Ctrl, Shift or Alt.`;

describe("captureHotkey", () => {
  it.each([
    ["AZERTY: code KeyQ typing a, with Ctrl", press("KeyQ", "a", "c"), { kind: "done", hotkey: "Ctrl+A" }],
    ["non-Latin text falls back to the code", press("KeyD", "в", "s"), { kind: "done", hotkey: "Shift+D" }],
    ["top-row digit", press("Digit1", "1"), { kind: "done", hotkey: "1" }],
    ["top-row digit under Shift types a sign", press("Digit1", "!", "s"), { kind: "done", hotkey: "Shift+1" }],
    ["F-keys up to 24", press("F24", "F24", "a"), { kind: "done", hotkey: "Alt+F24" }],
    ["modifier order", press("KeyK", "K", "mascs"), { kind: "done", hotkey: "Ctrl+Shift+Alt+Super+K" }],
    ["Ctrl and Shift held alone", press("ShiftLeft", "Shift", "cs"), { kind: "pending", preview: "Ctrl + Shift" }],
    ["Meta alone shows as Win", press("MetaLeft", "Meta", "m"), { kind: "pending", preview: "Win" }],
    ["keypad digit refused", press("Numpad1", "1"), { kind: "invalid", message: refusedText("Num 1") }],
    ["space bar named Space", press("Space", " ", "c"), { kind: "invalid", message: refusedText("Space") }],
    ["punctuation refused", press("Comma", ","), { kind: "invalid", message: refusedText(",") }],
    ["named keys refused", press("Enter", "Enter"), { kind: "invalid", message: refusedText("Enter") }],
  ])("%s", (_name, p, want) => {
    expect(captureHotkey(p)).toEqual(want);
  });

  it("shows every Windows-key spelling as Win on the caps", () => {
    for (const spelling of ["Super", "Win", "Meta", "Cmd", "Command"]) {
      expect(hotkeyCaps(`Ctrl+${spelling}+G`)).toEqual(["Ctrl", "Win", "G"]);
    }
  });
});

describe("sameHotkey and hotkeyIssue", () => {
  it.each([
    ["Shift+Ctrl+B", "Ctrl+Shift+B", true],
    ["Cmd+G", "Win+G", true],
    ["super + alt + g", "Win+Alt+G", true],
    ["Control+C", "Ctrl+C", true],
    ["Ctrl+B", "Ctrl+Shift+B", false],
    ["F8", "F9", false],
  ])("%s vs %s", (a, b, same) => {
    expect(sameHotkey(a, b)).toBe(same);
  });

  const other = "Ctrl+Shift+B";
  it.each([
    ["", { level: "error", message: "Pick a key." }],
    ["Shift+Ctrl+B", { level: "error", message: "Already used for Pause or resume recording. Pick a different key." }],
    [
      "Alt+F10",
      { level: "warning", message: "NVIDIA overlay uses Alt+F10 to save a replay. Both will fire when you press it." },
    ],
    [
      "Alt+Win+G",
      {
        level: "warning",
        message: "Xbox Game Bar records the last 30 seconds with Win+Alt+G. Both will fire when you press it.",
      },
    ],
    ["F12", { level: "warning", message: "Steam takes screenshots with F12. Both will fire when you press it." }],
    [
      "1",
      { level: "warning", message: "A single letter or number fires while you type in chat. Add Ctrl, Shift or Alt." },
    ],
    ["F8", null],
  ])("%j", (hotkey, want) => {
    expect(hotkeyIssue(hotkey, other, "Pause or resume recording")).toEqual(want);
  });

  it("a clash with the other key wins over the table", () => {
    expect(hotkeyIssue("Alt+F10", "Alt+F10", "Save a clip")?.level).toBe("error");
  });
});

describe("the first-run clip-key capture refuses more than the field", () => {
  const toggle = "Ctrl+Shift+B";
  it.each([
    ["modifier alone is ignored", press("ControlLeft", "Control", "c"), null],
    ["single digit", press("Digit1", "1"), { refusal: "Add Ctrl, Shift or Alt so typing in chat doesn't save clips." }],
    ["single letter", press("KeyH", "h"), { refusal: "Add Ctrl, Shift or Alt so typing in chat doesn't save clips." }],
    ["keypad", press("Numpad4", "4", "c"), { refusal: "Use F1 to F24, or a letter or number with Ctrl, Shift or Alt." }],
    [
      "the toggle key",
      press("KeyB", "B", "cs"),
      { refusal: "Already used for Pause or resume recording. Pick a different key." },
    ],
    ["an owned shortcut is still taken", press("F10", "F10", "a"), { hotkey: "Alt+F10" }],
    ["a plain F-key", press("F9", "F9"), { hotkey: "F9" }],
  ])("%s", (_name, p, want) => {
    expect(clipKeyAnswer(p, toggle)).toEqual(want);
  });
});

describe("helper badge", () => {
  const st = (over: Partial<HelperStatus>): HelperStatus => ({
    installed: true,
    updateRequired: false,
    legacyTasks: false,
    enabled: false,
    active: false,
    ...over,
  });
  it.each([
    ["no status yet", null, null, "Checking…"],
    ["no status, an error", null, "boom", null],
    ["active", st({ enabled: true, active: true }), null, "On and working"],
    ["enabled, old tasks", st({ enabled: true, legacyTasks: true }), null, "On, but the helper needs an update first"],
    ["enabled, not running", st({ enabled: true }), null, "On, but not running right now"],
    ["update required", st({ updateRequired: true }), null, "Off. Needs an update before it can be turned on"],
    ["installed", st({}), null, "Off"],
    ["not installed", st({ installed: false }), null, "Off. The helper isn't installed"],
  ])("%s", (_name, status, error, text) => {
    expect(helperBadge(status, error)?.text ?? null).toBe(text);
  });
});

describe("storage", () => {
  const GiB = 1024 ** 3;
  const loc = (over: Partial<StorageLocation>): StorageLocation => ({
    id: "a",
    path: "/clips",
    label: "Clips",
    isActive: true,
    isDefault: true,
    available: true,
    clipCount: 0,
    usedBytes: 0,
    freeBytes: 0,
    totalBytes: 0,
    ...over,
  });

  it("splits the drive into other files, ours and free, ours at least 1.5 %", () => {
    expect(driveParts(loc({ totalBytes: 100 * GiB, freeBytes: 40 * GiB, usedBytes: 10 * GiB, clipCount: 3 }))).toEqual({
      other: 50,
      ours: 10,
      free: 40,
    });
    const tiny = driveParts(loc({ totalBytes: 1000 * GiB, freeBytes: 500 * GiB, usedBytes: GiB, clipCount: 1 }))!;
    expect(tiny.ours).toBe(1.5);
    expect(tiny.other + tiny.ours + tiny.free).toBeCloseTo(100);
    // A drive reporting more than it holds never goes past 100 %.
    const full = driveParts(loc({ totalBytes: 10 * GiB, freeBytes: 0, usedBytes: 10 * GiB, clipCount: 9 }))!;
    expect(full).toEqual({ other: 0, ours: 100, free: 0 });
    expect(driveParts(loc({ totalBytes: 0 }))).toBeNull();
    expect(driveParts(loc({ totalBytes: 10 * GiB, available: false }))).toBeNull();
  });

  it("counts the room left with digit grouping", () => {
    expect(roomCount(250, 45)).toBe(5688);
    expect(roomCount(10, 0.2)).toBe(10_240);
    expect(usageLine(225 * GiB, 250, 45, "en-US")).toBe(
      "225.0 of 250 GB used, nearly full. That's room for about 5,688 clips at your current quality.",
    );
    expect(usageLine(GiB / 2, 10_000, 2, "en-US")).toBe(
      "0.5 of 10000 GB used. That's room for about 5,120,000 clips at your current quality.",
    );
  });

  it.each([
    ["5", 10],
    ["12345", 10_000],
    ["254.6", 255],
    ["0", 10],
    ["", 300],
  ])("limit entry %j holds to %d", (raw, want) => {
    expect(limitEntry(raw, 300)).toBe(want);
  });

  it("words the banner, the move offer and the stop question", () => {
    expect(unavailableBanner([loc({ available: true })])).toBeNull();
    expect(unavailableBanner([loc({ label: "Game drive", isActive: false, available: false })])).toEqual({
      title: "Game drive isn't connected",
      body: "Plug the drive back in to play its clips. Nothing was deleted.",
    });
    expect(unavailableBanner([loc({ available: false }), loc({ id: "b", isActive: false, available: false })])).toEqual({
      title: "2 save folders aren't connected",
      body: "Plug the drive back in to play their clips. Nothing was deleted. New clips can't save until it's back or you pick another default below.",
    });
    expect(moveOfferText("D:", 12)).toBe("New clips now save to D:. Move your 12 existing clips there too?");
    expect(moveOfferText("D:", 0)).toBe("New clips now save to D:.");
    expect(stopUsingText(loc({ label: "D:", clipCount: 4 }))).toBe("Stop using D:? Its 4 clips stay on disk and keep working.");
    expect(stopUsingText(loc({ label: "D:" }))).toBe("Stop using D:?");
  });
});

describe("corner radio", () => {
  // 0 top left, 1 top right, 2 bottom left, 3 bottom right.
  it.each([
    [0, "ArrowRight", 1],
    [3, "ArrowRight", 0],
    [0, "ArrowLeft", 3],
    [1, "ArrowDown", 3],
    [2, "ArrowDown", 0],
    [1, "ArrowUp", 3],
    [0, "Enter", null],
  ])("from %d, %s lands on %j", (from, key, to) => {
    expect(cornerMove(from, key)).toBe(to);
  });
});

describe("account", () => {
  const sync = (over: Partial<CloudSyncStatus>): CloudSyncStatus => ({
    enabled: true,
    running: true,
    queued: 0,
    uploading: 0,
    failed: 0,
    jobs: [],
    ...over,
  });
  it.each([
    ["recording wins over failures", sync({ pausedReason: "recording_active", failed: 2 }), "Paused while you record", "amber"],
    ["game open", sync({ pausedReason: "recognized_game_running" }), "Paused while a game is open", "amber"],
    ["not signed in", sync({ pausedReason: "not_signed_in" }), "Sign in to back up", "amber"],
    ["another reason", sync({ pausedReason: "metered" }), "Paused", "amber"],
    ["one failure", sync({ failed: 1, uploading: 1 }), "1 upload failed", "red"],
    ["failures", sync({ failed: 3 }), "3 uploads failed", "red"],
    ["uploading", sync({ uploading: 1, queued: 4 }), "Uploading 1, 4 waiting", "amber"],
    ["queued", sync({ queued: 2 }), "2 waiting to upload", "amber"],
    ["idle", sync({}), "All clips backed up", "green"],
    ["no snapshot", null, "All clips backed up", "green"],
  ])("backup line: %s", (_name, s, text, tone) => {
    expect(backupStatusLine(s)).toEqual({ text, tone });
  });

  it.each([
    ["sam@example.com", false, true],
    ["sam@example.com ", false, true],
    ["Sam@example.com", false, false],
    ["sam@example.co", false, false],
    ["sam@example.com", true, false],
  ])("delete confirm %j (busy %s) → %s", (typed, busy, ok) => {
    expect(canDeleteAccount(typed, "sam@example.com", busy)).toBe(ok);
  });

  const u = (over: Partial<UpdateState>): UpdateState => ({
    version: "0.9.0",
    installing: false,
    ready: false,
    queued: false,
    recording: false,
    ...over,
  });
  it.each([
    [
      "plain",
      u({}),
      ["An update is ready", "Torvexd 0.9.0 is ready. Updating restarts Torvexd, which takes a few seconds.", "Restart and update", false, false],
    ],
    [
      "unknown version",
      u({ version: null }),
      ["An update is ready", "The new version is ready. Updating restarts Torvexd, which takes a few seconds.", "Restart and update", false, false],
    ],
    [
      "recording",
      u({ recording: true }),
      ["An update is ready", "Torvexd 0.9.0 is ready. Queue it and Torvexd restarts after this recording.", "Update after recording", false, false],
    ],
    [
      "queued while recording",
      u({ recording: true, queued: true }),
      ["Update queued", "Torvexd 0.9.0 installs as soon as this recording stops.", "Queued", true, true],
    ],
    [
      "installing",
      u({ installing: true }),
      ["An update is ready", "Torvexd 0.9.0 is ready. Updating restarts Torvexd, which takes a few seconds.", "Updating…", true, false],
    ],
    [
      "ready to restart",
      u({ ready: true }),
      ["Restart to finish updating", "Torvexd 0.9.0 is installed. Restart Torvexd to finish.", "Restart now", false, false],
    ],
  ])("update card: %s", (_name, state, [heading, text, button, disabled, cancel]) => {
    expect(updateCard(state)).toEqual({ heading, text, button, disabled, cancel });
  });
});

describe("development layouts", () => {
  it.each([
    ["?layout=a&clipview=d", true, { shell: "a", clip: "d" }],
    ["?layout=c", true, { shell: "c", clip: "b" }],
    ["?layout=z&clipview=9", true, { shell: "d", clip: "b" }],
    ["", true, { shell: "d", clip: "b" }],
    ["?layout=a&clipview=d", false, { shell: "d", clip: "b" }],
    ["?layout=c", false, { shell: "d", clip: "b" }],
  ])("%j, development build %s", (search, development, want) => {
    expect(pickLayouts(search, development)).toEqual(want);
  });
});
