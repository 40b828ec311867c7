// The shell's updater and process services as the interface reaches them.
// A check tells "no update" from "could not check": only the caller knows
// whether a failure may stay silent.

import { invokeService, isShellRuntime } from "../backend/shell";
import { errorDetail, flushTelemetry, logToFile } from "../logging/log";

export const DOWNLOAD_URL = "https://torvexd.app/download";
const RELAUNCH_FLUSH_MS = 2_000;

export interface PendingUpdate {
  version: string;
  /** Downloads and verifies the package; nothing restarts. */
  download(): Promise<void>;
  /** Restarts into the installed build. */
  relaunch(): Promise<void>;
}

export type UpdateCheck = { ok: true; update: PendingUpdate | null } | { ok: false };

export async function relaunchApp(): Promise<void> {
  await flushTelemetry(RELAUNCH_FLUSH_MS).catch(() => {});
  await invokeService("process.relaunch");
}

function pendingUpdate(version: string): PendingUpdate {
  return {
    version,
    download: async () => {
      await invokeService("updater.install", { version });
    },
    relaunch: relaunchApp,
  };
}

/** Asks the shell for a newer release; never throws. */
export async function checkForUpdate(): Promise<UpdateCheck> {
  if (!isShellRuntime()) return { ok: false };
  try {
    const answer = await invokeService<unknown>("updater.check");
    if (answer === null) return { ok: true, update: null };
    if ((answer as { configured?: unknown } | undefined)?.configured === false)
      throw new Error("updates are not configured in this build");
    const version = (answer as { version?: unknown } | undefined)?.version;
    if (typeof version !== "string" || version === "") throw new Error("the updater's answer has no version");
    return { ok: true, update: pendingUpdate(version) };
  } catch (error) {
    const line = `torvex updater: check failed: ${errorDetail(error)}`;
    logToFile("warn", line, "updater");
    console.warn(line);
    return { ok: false };
  }
}
