// Accelerator texts: turning a key press into one the native side always
// registers, comparing two, and checking one against the other hotkey and
// against shortcuts other gaming software owns.

export interface KeyPress {
  code: string;
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export type Capture =
  | { kind: "pending"; preview: string }
  | { kind: "invalid"; message: string }
  | { kind: "done"; hotkey: string };

export interface HotkeyIssue {
  level: "error" | "warning";
  message: string;
}

export const DEFAULT_CLIP_HOTKEY = "F8";
export const DEFAULT_TOGGLE_HOTKEY = "Ctrl+Shift+B";

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta", "OS"]);
const WIN_NAMES = new Set(["super", "win", "meta", "cmd", "command"]);
const MODIFIER_ORDER = ["ctrl", "shift", "alt", "win"];

export const OWNED_SHORTCUTS: readonly (readonly [string, string])[] = [
  ["Alt+F4", "Windows uses Alt+F4 to close the game"],
  ["Alt+Tab", "Windows uses Alt+Tab to switch apps"],
  ["Alt+F9", "NVIDIA overlay uses Alt+F9 to start recording"],
  ["Alt+F10", "NVIDIA overlay uses Alt+F10 to save a replay"],
  ["Alt+Z", "NVIDIA overlay opens with Alt+Z"],
  ["Alt+R", "AMD Adrenalin opens with Alt+R"],
  ["Ctrl+Shift+S", "AMD Adrenalin saves instant replays with Ctrl+Shift+S"],
  ["Win+Alt+G", "Xbox Game Bar records the last 30 seconds with Win+Alt+G"],
  ["Win+Alt+R", "Xbox Game Bar starts recording with Win+Alt+R"],
  ["Win+G", "Xbox Game Bar opens with Win+G"],
  ["F12", "Steam takes screenshots with F12"],
  ["Shift+Tab", "Steam overlay opens with Shift+Tab"],
  ["Ctrl+C", "Ctrl+C copies text in every app"],
  ["Ctrl+V", "Ctrl+V pastes text in every app"],
];

function heldModifiers(press: KeyPress): string[] {
  const held: string[] = [];
  if (press.ctrlKey || press.key === "Control") held.push("Ctrl");
  if (press.shiftKey || press.key === "Shift") held.push("Shift");
  if (press.altKey || press.key === "Alt") held.push("Alt");
  if (press.metaKey || press.key === "Meta" || press.key === "OS") held.push("Super");
  return held;
}

/** How a key cap reads on screen. */
export function capLabel(part: string): string {
  return WIN_NAMES.has(part.trim().toLowerCase()) ? "Win" : part.trim();
}

export function hotkeyCaps(hotkey: string): string[] {
  return hotkey
    .split("+")
    .map(capLabel)
    .filter((part) => part !== "");
}

function mainKey(press: KeyPress): string | null {
  const fn = /^F([1-9]|1[0-9]|2[0-4])$/.exec(press.code);
  if (fn) return `F${fn[1]}`;
  const letter = /^Key([A-Z])$/.exec(press.code);
  // The native side registers the letter's virtual key, which follows the
  // layout, so the printed letter wins over the physical position.
  if (letter) return /^[a-z]$/i.test(press.key) ? press.key.toUpperCase() : letter[1]!;
  const digit = /^Digit([0-9])$/.exec(press.code);
  if (digit) return digit[1]!;
  return null;
}

function keyName(press: KeyPress): string {
  if (press.code === "Space" || press.key === " ") return "Space";
  const pad = /^Numpad(.+)$/.exec(press.code);
  if (pad) return `Num ${pad[1]}`;
  return press.key || press.code;
}

export function captureHotkey(press: KeyPress): Capture {
  const held = heldModifiers(press);
  if (MODIFIER_KEYS.has(press.key)) return { kind: "pending", preview: held.map(capLabel).join(" + ") };
  const main = mainKey(press);
  if (main === null) {
    return {
      kind: "invalid",
      message: `Torvexd can't use ${keyName(press)}. Pick an F-key, a letter or a number, with or without Ctrl, Shift or Alt.`,
    };
  }
  return { kind: "done", hotkey: [...held, main].join("+") };
}

function normalized(hotkey: string): string {
  const parts = hotkey
    .toLowerCase()
    .replace(/\s+/g, "")
    .split("+")
    .map((p) => (p === "control" ? "ctrl" : WIN_NAMES.has(p) ? "win" : p));
  const mods = MODIFIER_ORDER.filter((m) => parts.includes(m));
  return [...mods, ...parts.filter((p) => !MODIFIER_ORDER.includes(p))].join("+");
}

export function sameHotkey(a: string, b: string): boolean {
  return normalized(a) === normalized(b);
}

export function hotkeyIssue(hotkey: string, other: string, otherLabel: string): HotkeyIssue | null {
  if (hotkey.trim() === "") return { level: "error", message: "Pick a key." };
  if (other.trim() !== "" && sameHotkey(hotkey, other)) {
    return { level: "error", message: `Already used for ${otherLabel}. Pick a different key.` };
  }
  const owned = OWNED_SHORTCUTS.find(([combo]) => sameHotkey(combo, hotkey));
  if (owned) return { level: "warning", message: `${owned[1]}. Both will fire when you press it.` };
  if (/^[A-Za-z0-9]$/.test(hotkey.trim())) {
    return {
      level: "warning",
      message: "A single letter or number fires while you type in chat. Add Ctrl, Shift or Alt.",
    };
  }
  return null;
}

export function issueLine(issue: HotkeyIssue): string {
  return `${issue.level === "error" ? "Conflict:" : "Heads up:"} ${issue.message}`;
}

/** The first-run capture's answer to a press while listening: a new clip
 * key, a refusal to show, or null for presses it ignores. */
export function clipKeyAnswer(
  press: KeyPress,
  toggle: string,
): { hotkey: string } | { refusal: string } | null {
  if (MODIFIER_KEYS.has(press.key)) return null;
  const capture = captureHotkey(press);
  if (capture.kind !== "done") return { refusal: "Use F1 to F24, or a letter or number with Ctrl, Shift or Alt." };
  if (/^[A-Za-z0-9]$/.test(capture.hotkey)) {
    return { refusal: "Add Ctrl, Shift or Alt so typing in chat doesn't save clips." };
  }
  const issue = hotkeyIssue(capture.hotkey, toggle, "Pause or resume recording");
  if (issue?.level === "error") return { refusal: issue.message };
  return { hotkey: capture.hotkey };
}

export type InputHostBadge = { text: string; active: boolean } | null;

export interface HelperStatus {
  installed: boolean;
  updateRequired: boolean;
  legacyTasks: boolean;
  enabled: boolean;
  active: boolean;
}

export function helperNeedsInstall(s: HelperStatus | null): boolean {
  return s !== null && (!s.installed || s.updateRequired || s.legacyTasks);
}

/** The helper badge; null shows nothing (an error is shown instead). */
export function helperBadge(s: HelperStatus | null, error: string | null): InputHostBadge {
  if (s === null) return error ? null : { text: "Checking…", active: false };
  const badge = (text: string) => ({ text, active: false });
  if (s.active) return { text: "On and working", active: true };
  if (s.enabled) return badge(helperNeedsInstall(s) ? "On, but the helper needs an update first" : "On, but not running right now");
  if (s.updateRequired) return badge("Off. Needs an update before it can be turned on");
  if (s.installed) return badge("Off");
  return badge("Off. The helper isn't installed");
}
