// Entry of the backend module: the runtime test, the accessor and the records.

import type { RecordingBackend } from "./types";

export { isShellRuntime } from "./shell";
export type * from "./types";

let loading: Promise<RecordingBackend> | null = null;

/** The recording backend; the shell module is loaded once, on first use. */
export function getRecordingBackend(): Promise<RecordingBackend> {
  if (typeof window === "undefined" || window.__TORVEX_SHELL__ == null) {
    return Promise.reject(
      new Error("The recording backend needs the Torvexd desktop app; this page is not inside it."),
    );
  }
  loading ??= import("./shellBackend").then(
    (m) => m.shellRecordingBackend,
    (cause: unknown) => {
      // A failed load may succeed later; do not keep the rejection.
      loading = null;
      throw cause;
    },
  );
  return loading;
}
