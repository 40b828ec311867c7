// The shell's window, dialog, clipboard, autostart and version services, and
// the few native commands that are neither recording nor library work.
// Failures are swallowed only where the caller has a sound default.

import { invokeCommand, invokeService, isShellRuntime } from "../backend/shell";
import { errorDetail, logToFile } from "../logging/log";

export type Platform = "mac" | "windows" | "linux" | "web";

/** The platform the window buttons follow, from the user agent. */
export function platformFromUserAgent(userAgent: string): Platform {
  if (/Mac|iPhone|iPad/.test(userAgent)) return "mac";
  if (userAgent.includes("Windows")) return "windows";
  if (/Linux|X11/.test(userAgent)) return "linux";
  return "web";
}

export function currentPlatform(): Platform {
  return platformFromUserAgent(typeof navigator === "undefined" ? "" : navigator.userAgent);
}

async function windowCall(name: string): Promise<void> {
  if (!isShellRuntime()) return;
  try {
    await invokeService(name);
  } catch (error) {
    logToFile("warn", `${name} failed: ${errorDetail(error)}`, "window");
  }
}

export const appWindow = {
  /** Low-power mode starts before the native hide; recording keeps running. */
  hide: async (): Promise<void> => {
    if (!isShellRuntime()) return;
    window.dispatchEvent(
      new CustomEvent("torvex:frontend-visible", {
        detail: { visible: false, reason: "window-hide-request" },
      }),
    );
    await windowCall("window.hide");
  },
  minimize: () => windowCall("window.minimize"),
  toggleMaximize: () => windowCall("window.toggle_maximize"),
  /** The native side turns closing into hiding to the tray. */
  close: () => windowCall("window.close"),
};

export async function appVersion(): Promise<string | null> {
  if (!isShellRuntime()) return null;
  try {
    const version = await invokeService<unknown>("app.version");
    return typeof version === "string" ? version : null;
  } catch {
    return null;
  }
}

export const autostart = {
  isEnabled: async (): Promise<boolean> => {
    if (!isShellRuntime()) return false;
    try {
      return (await invokeService<unknown>("autostart.is_enabled")) === true;
    } catch {
      return false;
    }
  },
  enable: async (): Promise<void> => {
    if (!isShellRuntime()) return;
    await invokeService("autostart.enable").catch(() => {});
  },
  disable: async (): Promise<void> => {
    if (!isShellRuntime()) return;
    await invokeService("autostart.disable").catch(() => {});
  },
};

export interface InputHostStatus {
  installed: boolean;
  updateRequired: boolean;
  legacyTasks: boolean;
  enabled: boolean;
  active: boolean;
  error?: string | null;
}

const INPUT_HOST_PREVIEW =
  "Admin-game hotkeys are available only in the Windows Torvexd desktop app, not browser preview.";

function inputHostCall(name: string, args?: Record<string, unknown>): Promise<InputHostStatus> {
  if (!isShellRuntime()) return Promise.reject(new Error(INPUT_HOST_PREVIEW));
  return invokeCommand<InputHostStatus>(name, args);
}

export const inputHost = {
  status: () => inputHostCall("input_host_status"),
  install: () => inputHostCall("install_input_host"),
  setEnabled: (enabled: boolean) => inputHostCall("set_input_host_enabled", { enabled }),
};

/** Shows the file in the file manager; a failure is thrown with its text. */
export async function revealInFolder(path: string): Promise<void> {
  await invokeCommand("reveal_in_folder", { path });
}

/** Opens the address in the default browser; a failure is thrown. */
export async function openExternalUrl(url: string): Promise<void> {
  await invokeCommand("open_external_url", { url });
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

async function dialog(name: string, args: Record<string, unknown>): Promise<string | null> {
  if (!isShellRuntime()) return null;
  const chosen = await invokeService<unknown>(name, args);
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

/** One folder from the native dialog, or null when cancelled. */
export function pickFolder(title: string): Promise<string | null> {
  return dialog("dialog.pick_folder", { title });
}

/** A save path for a video, or null when cancelled. */
export function pickSavePath(defaultName: string, title: string): Promise<string | null> {
  return dialog("dialog.save", {
    defaultName,
    title,
    filters: [{ name: "Video", extensions: ["mp4"] }],
  });
}

/** One file to open, or null when cancelled. */
export function pickOpenPath(filters: FileFilter[], title: string): Promise<string | null> {
  return dialog("dialog.open", { filters, title });
}

export interface DiskUsage {
  totalBytes: number;
  freeBytes: number;
  usedBytes: number;
}

/** The volume that holds the clip library, or null when it cannot be read. */
export async function diskUsage(): Promise<DiskUsage | null> {
  if (!isShellRuntime()) return null;
  try {
    return await invokeCommand<DiskUsage>("disk_usage");
  } catch {
    return null;
  }
}

/** Writes text through the shell's write-only clipboard service (the
 * webview's own clipboard would ask for read access too); throws on failure. */
export async function copyText(text: string): Promise<void> {
  if (text === "") return;
  await invokeService("clipboard.write_text", { text });
}
