// Draws one frame on an OffscreenCanvas, as the export worker does.

import { composite } from "../lib/export/composite";
import { ensureCaptionFontsLoaded } from "../lib/export/fontAssets";
import type { WorkerDraw } from "./compositor";

self.onmessage = async (e: MessageEvent<WorkerDraw>) => {
  try {
    const { spec, timeMs, options, frames, logo } = e.data;
    if (options.fonts) await ensureCaptionFontsLoaded();
    const canvas = new OffscreenCanvas(options.width, options.height);
    const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
    composite(ctx, frames, spec, timeMs, { logo, ink: options.logo ?? "coral" });
    const img = ctx.getImageData(0, 0, canvas.width, canvas.height);
    self.postMessage({ width: img.width, height: img.height, data: img.data }, { transfer: [img.data.buffer] });
  } catch (error) {
    self.postMessage({ error: String(error) });
  }
};
