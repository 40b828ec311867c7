// The page tells the native side it is ready for events once its listeners
// are in place; the native side then replays the one-shot notices it held
// back (a sign-in callback among them), so none may arrive unheard.

import { invokeCommand, isShellRuntime } from "../backend/shell";
import { errorDetail, logToFile } from "../logging/log";

/** Calls `ui_ready` once `listeners` have settled; a failure is a warning. */
export async function announceReady(listeners: Promise<unknown>): Promise<void> {
  await listeners.catch(() => {});
  if (!isShellRuntime()) return;
  try {
    await invokeCommand("ui_ready");
  } catch (error) {
    logToFile("warn", `ui_ready failed: ${errorDetail(error)}`, "startup");
  }
}
