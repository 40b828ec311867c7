// Starts the frame painter beside the export worker; null where this context
// cannot start one.

import type { PainterWorker } from "./frameStream";

export function startPainterWorker(): PainterWorker | null {
  try {
    return new Worker(new URL("./framePainter.worker.ts", import.meta.url), { type: "module" }) as unknown as PainterWorker;
  } catch {
    return null;
  }
}
