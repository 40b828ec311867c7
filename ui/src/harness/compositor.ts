// The compositor on the harness page: frames of solid colour, drawn on a page
// canvas or on a worker's OffscreenCanvas, kept by name so browser tests
// sample regions here instead of shipping whole frames out of the page.

import { composite, type FrameInput } from "../lib/export/composite";
import { ensureCaptionFontsLoaded } from "../lib/export/fontAssets";
import type { RenderSpec, WatermarkInk } from "../lib/export/renderSpec";

export interface FrameDesc {
  color: string;
  width: number;
  height: number;
}

export interface DrawOptions {
  width: number;
  height: number;
  frames?: Record<string, FrameDesc>;
  /** Ink of the lockup to draw; none leaves the tab without it. */
  logo?: WatermarkInk | null;
  fonts?: boolean;
}

export interface WorkerDraw {
  spec: RenderSpec;
  timeMs: number;
  options: DrawOptions;
  frames: Record<string, FrameInput>;
  logo: ImageBitmap | null;
}

export async function solidFrames(frames: Record<string, FrameDesc> = {}): Promise<Record<string, FrameInput>> {
  const out: Record<string, FrameInput> = {};
  for (const [key, f] of Object.entries(frames)) {
    const canvas = new OffscreenCanvas(Math.max(1, f.width), Math.max(1, f.height));
    const ctx = canvas.getContext("2d")!;
    ctx.fillStyle = f.color;
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    out[key] = { image: await createImageBitmap(canvas), width: f.width, height: f.height };
  }
  return out;
}

export async function lockup(ink: WatermarkInk | null | undefined): Promise<ImageBitmap | null> {
  if (!ink) return null;
  const res = await fetch(`/brand/watermark-${ink}.png`);
  return createImageBitmap(await res.blob());
}

export interface Pixels {
  width: number;
  height: number;
  data: Uint8ClampedArray;
}

const images = new Map<string, Pixels>();

export async function drawPage(name: string, spec: RenderSpec, timeMs: number, options: DrawOptions): Promise<void> {
  if (options.fonts) await ensureCaptionFontsLoaded();
  const canvas = document.createElement("canvas");
  canvas.width = options.width;
  canvas.height = options.height;
  const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
  const logo = await lockup(options.logo);
  composite(ctx, await solidFrames(options.frames), spec, timeMs, { logo, ink: options.logo ?? "coral" });
  images.set(name, ctx.getImageData(0, 0, canvas.width, canvas.height));
}

export async function drawWorker(name: string, spec: RenderSpec, timeMs: number, options: DrawOptions): Promise<void> {
  const worker = new Worker(new URL("./compositorWorker.ts", import.meta.url), { type: "module" });
  try {
    const frames = await solidFrames(options.frames);
    const logo = await lockup(options.logo);
    const message: WorkerDraw = { spec, timeMs, options, frames, logo };
    const pixels = await new Promise<Pixels>((resolve, reject) => {
      worker.onmessage = (e: MessageEvent<Pixels | { error: string }>) =>
        "error" in e.data ? reject(new Error(e.data.error)) : resolve(e.data);
      worker.onerror = (e) => reject(new Error(e.message));
      worker.postMessage(message);
    });
    images.set(name, pixels);
  } finally {
    worker.terminate();
  }
}

/** Mean and extremes of each channel over a region of a drawn frame. */
export function sample(name: string, x: number, y: number, w = 1, h = 1) {
  const img = images.get(name)!;
  const min = [255, 255, 255, 255];
  const max = [0, 0, 0, 0];
  const sum = [0, 0, 0, 0];
  for (let j = y; j < y + h; j++) {
    for (let i = x; i < x + w; i++) {
      const at = (j * img.width + i) * 4;
      for (let c = 0; c < 4; c++) {
        const v = img.data[at + c]!;
        min[c] = Math.min(min[c]!, v);
        max[c] = Math.max(max[c]!, v);
        sum[c]! += v;
      }
    }
  }
  return { mean: sum.map((v) => v / (w * h)), min, max };
}

/** Columns of row y whose colour differs from `rgb` by more than `by` in any channel. */
export function rowExtent(name: string, y: number, rgb: [number, number, number], by = 30) {
  const img = images.get(name)!;
  let first = -1;
  let last = -1;
  for (let x = 0; x < img.width; x++) {
    const at = (y * img.width + x) * 4;
    const differs = [0, 1, 2].some((c) => Math.abs(img.data[at + c]! - rgb[c]!) > by);
    if (differs) {
      if (first < 0) first = x;
      last = x;
    }
  }
  return { first, last };
}

/** Pixels of a region whose colour passes `test` (r, g, b). */
export function countWhere(name: string, x: number, y: number, w: number, h: number, test: string): number {
  const img = images.get(name)!;
  const [rMin, gMax, bMax] = test.split(",").map(Number) as [number, number, number];
  let n = 0;
  for (let j = y; j < y + h; j++) {
    for (let i = x; i < x + w; i++) {
      const at = (j * img.width + i) * 4;
      if (img.data[at]! >= rMin && img.data[at + 1]! <= gMax && img.data[at + 2]! <= bMax) n++;
    }
  }
  return n;
}

/** Pixels of a region within `by` of `rgb` in every channel: their count and bounds. */
export function boxNear(name: string, x: number, y: number, w: number, h: number, rgb: [number, number, number], by: number) {
  const img = images.get(name)!;
  const box = { count: 0, x0: -1, y0: -1, x1: -1, y1: -1 };
  for (let j = y; j < y + h; j++) {
    for (let i = x; i < x + w; i++) {
      const at = (j * img.width + i) * 4;
      if (![0, 1, 2].every((c) => Math.abs(img.data[at + c]! - rgb[c]!) <= by)) continue;
      if (box.count++ === 0) [box.x0, box.y0, box.x1, box.y1] = [i, j, i, j];
      box.x0 = Math.min(box.x0, i);
      box.x1 = Math.max(box.x1, i);
      box.y1 = j;
    }
  }
  return box;
}

/** The largest difference of any channel of any pixel between two frames. */
export function maxDiff(a: string, b: string): number {
  const x = images.get(a)!;
  const y = images.get(b)!;
  if (x.width !== y.width || x.height !== y.height) return 255;
  let most = 0;
  for (let i = 0; i < x.data.length; i++) most = Math.max(most, Math.abs(x.data[i]! - y.data[i]!));
  return most;
}
