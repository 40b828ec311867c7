// The export worker: one run per worker, messages of type "export" only.

import { runExport, type Post, type WorkerOut } from "./exportPipeline";
import type { ExportRequestMsg } from "./renderSpec";

const post: Post = (msg: WorkerOut, transfer: Transferable[] = []) => self.postMessage(msg, { transfer });

self.onmessage = async (e: MessageEvent<ExportRequestMsg & { encodePort?: MessagePort }>) => {
  if (e.data?.type !== "export") return;
  try {
    await runExport(e.data, post);
  } catch (error) {
    // The message is what the user reads; the stack travels apart for crash reports.
    const message = error instanceof Error ? error.message : String(error);
    post({ type: "error", message, stack: error instanceof Error ? error.stack : undefined });
  }
};
