// Output frames made from the decoded frame's own YUV planes, for the times
// when all that is drawn over the source is the floating tab: the tab is
// drawn alone and laid over the planes, so the source's samples never go to
// RGB and back, and the encoder takes no canvas copy.

import type { Rect, WatermarkInk, WatermarkLayer } from "./renderSpec";
import { bannerBounds, bannerLinesState, drawBanner, type BannerPart, type Logo } from "./watermarkBanner";

const BT709_LIMITED: VideoColorSpaceInit = { primaries: "bt709", transfer: "bt709", matrix: "bt709", fullRange: false };
const KR = 0.2126;
const KB = 0.0722;
const KG = 1 - KR - KB;

/** Whether the frame's planes can be the output's as they are: 4:2:0 BT.709
 * in video range at the output's size, shown at its own size. */
export function planesFit(frame: VideoFrame, width: number, height: number): boolean {
  const rect = frame.visibleRect;
  const cs = frame.colorSpace;
  return (
    frame.format === "I420" &&
    !!rect &&
    rect.width === width &&
    rect.height === height &&
    rect.x % 2 === 0 &&
    rect.y % 2 === 0 &&
    width % 2 === 0 &&
    height % 2 === 0 &&
    frame.displayWidth === width &&
    frame.displayHeight === height &&
    cs.matrix === "bt709" &&
    cs.fullRange === false
  );
}

/** The bounds of one part of the tabs together, widened to whole chroma samples; null for none. */
export function tabsRegion(tabs: readonly WatermarkLayer[], width: number, height: number, logo: Logo, part: BannerPart): Rect | null {
  let left = width;
  let top = height;
  let right = 0;
  let bottom = 0;
  for (const tab of tabs) {
    const b = bannerBounds(tab.x, tab.y, width, height, logo, part);
    left = Math.min(left, b.x);
    top = Math.min(top, b.y);
    right = Math.max(right, b.x + b.w);
    bottom = Math.max(bottom, b.y + b.h);
  }
  left &= ~1;
  top &= ~1;
  right = Math.min(width, right + (right & 1));
  bottom = Math.min(height, bottom + (bottom & 1));
  return right > left && bottom > top ? { x: left, y: top, w: right - left, h: bottom - top } : null;
}

/**
 * The tabs as a layer over 4:2:0 planes: for each luma or chroma sample they
 * cover, how much of the sample stays (1 − alpha) and what is added. Source-
 * over in RGB is affine in each channel and so is the conversion to BT.709
 * video range, so laying the layer over the planes is the canvas's blend done
 * on the source's own YUV. Each chroma sample takes the mean of its four pixels.
 */
export interface TabLayer {
  luma: Int32Array;
  lumaKeep: Float32Array;
  lumaAdd: Float32Array;
  chroma: Int32Array;
  chromaKeep: Float32Array;
  uAdd: Float32Array;
  vAdd: Float32Array;
}

/** The layer of the tabs' RGBA pixels over `region` (drawn on nothing,
 * unpremultiplied, as a canvas reads back) in the planes of a `width`-wide
 * picture. `into`'s arrays are reused where they are large enough. */
export function tabLayer(rgba: Uint8ClampedArray, region: Rect, width: number, into?: TabLayer): TabLayer {
  const { x: rx, y: ry, w, h } = region;
  const lumaScale = 219 / 255;
  const uScale = 224 / 255 / (2 * (1 - KB));
  const vScale = 224 / 255 / (2 * (1 - KR));
  const cw = width >> 1;
  const pixels = w * h;
  const fits = (a: { buffer: ArrayBufferLike } | undefined, n: number) => !!a && a.buffer.byteLength >= n * 4;
  const luma = fits(into?.luma, pixels) ? new Int32Array(into!.luma.buffer) : new Int32Array(pixels);
  const lumaKeep = fits(into?.lumaKeep, pixels) ? new Float32Array(into!.lumaKeep.buffer) : new Float32Array(pixels);
  const lumaAdd = fits(into?.lumaAdd, pixels) ? new Float32Array(into!.lumaAdd.buffer) : new Float32Array(pixels);
  const blocks = pixels >> 2;
  const chroma = fits(into?.chroma, blocks) ? new Int32Array(into!.chroma.buffer) : new Int32Array(blocks);
  const chromaKeep = fits(into?.chromaKeep, blocks) ? new Float32Array(into!.chromaKeep.buffer) : new Float32Array(blocks);
  const uAdd = fits(into?.uAdd, blocks) ? new Float32Array(into!.uAdd.buffer) : new Float32Array(blocks);
  const vAdd = fits(into?.vAdd, blocks) ? new Float32Array(into!.vAdd.buffer) : new Float32Array(blocks);
  let nl = 0;
  let nc = 0;
  for (let j = 0; j < h; j += 2) {
    for (let i = 0; i < w; i += 2) {
      // Sums over the four pixels of alpha and of premultiplied red, blue and luma.
      let a = 0;
      let r = 0;
      let b = 0;
      let l = 0;
      for (let dy = 0; dy < 2; dy++) {
        for (let dx = 0; dx < 2; dx++) {
          const p = ((j + dy) * w + i + dx) * 4;
          const alpha = rgba[p + 3]!;
          if (alpha === 0) continue;
          const pa = alpha / 255;
          const pr = rgba[p]!;
          const pb = rgba[p + 2]!;
          const pl = KR * pr + KG * rgba[p + 1]! + KB * pb;
          luma[nl] = (ry + j + dy) * width + rx + i + dx;
          lumaKeep[nl] = 1 - pa;
          lumaAdd[nl++] = pa * (16 + lumaScale * pl);
          a += pa;
          r += pa * pr;
          b += pa * pb;
          l += pa * pl;
        }
      }
      if (a === 0) continue;
      chroma[nc] = ((ry + j) >> 1) * cw + ((rx + i) >> 1);
      chromaKeep[nc] = 1 - a / 4;
      uAdd[nc] = (a / 4) * 128 + (uScale * (b - l)) / 4;
      vAdd[nc++] = (a / 4) * 128 + (vScale * (r - l)) / 4;
    }
  }
  return {
    luma: luma.subarray(0, nl),
    lumaKeep: lumaKeep.subarray(0, nl),
    lumaAdd: lumaAdd.subarray(0, nl),
    chroma: chroma.subarray(0, nc),
    chromaKeep: chromaKeep.subarray(0, nc),
    uAdd: uAdd.subarray(0, nc),
    vAdd: vAdd.subarray(0, nc),
  };
}

/** Lays `layer` over tightly packed 4:2:0 planes of a `width` × `height` picture. */
export function layOver(planes: Uint8Array, width: number, height: number, layer: TabLayer): void {
  const { luma, lumaKeep, lumaAdd, chroma, chromaKeep, uAdd, vAdd } = layer;
  for (let n = 0; n < luma.length; n++) {
    const at = luma[n]!;
    planes[at] = planes[at]! * lumaKeep[n]! + lumaAdd[n]! + 0.5;
  }
  const uAt = width * height;
  const vAt = uAt + (uAt >> 2);
  for (let n = 0; n < chroma.length; n++) {
    const u = uAt + chroma[n]!;
    const v = vAt + chroma[n]!;
    planes[u] = planes[u]! * chromaKeep[n]! + uAdd[n]! + 0.5;
    planes[v] = planes[v]! * chromaKeep[n]! + vAdd[n]! + 0.5;
  }
}

/** A copy of `layer` in arrays of its own size. */
const keptCopy = (layer: TabLayer): TabLayer => ({
  luma: layer.luma.slice(),
  lumaKeep: layer.lumaKeep.slice(),
  lumaAdd: layer.lumaAdd.slice(),
  chroma: layer.chroma.slice(),
  chromaKeep: layer.chromaKeep.slice(),
  uAdd: layer.uAdd.slice(),
  vAdd: layer.vAdd.slice(),
});

// Pictures of the tab kept at once: more states than the lines take through a
// loop at 60 fps, so a long export draws each once. Only what they cover is kept.
const KEPT_LINES = 256;

/** The planes of a `width` × `height` 4:2:0 picture, tightly packed. */
const planeLayout = (width: number, height: number): PlaneLayout[] => {
  const luma = width * height;
  return [
    { offset: 0, stride: width },
    { offset: luma, stride: width >> 1 },
    { offset: luma + (luma >> 2), stride: width >> 1 },
  ];
};

/** Output frame times, as a frame's init takes them. */
export type FrameTimes = { timestamp: number; duration: number };

/**
 * Copies decoded frames' planes, lays layers over them and makes the output
 * frames, on whichever thread holds it. Buffers are reused and copied into
 * the frame: a fresh one handed over costs more, since each large allocation
 * is new memory to fault in.
 */
export class PlaneBuilder {
  private readonly size: number;
  private readonly layout: PlaneLayout[];
  /** Plane buffers no frame is being built in. */
  private readonly free: Uint8Array[] = [];

  constructor(
    readonly width: number,
    readonly height: number,
  ) {
    this.size = width * height + ((width * height) >> 1);
    this.layout = planeLayout(width, height);
  }

  /** The output frame: `source`'s planes with `layers` laid over them in turn. `source` stays the caller's. */
  async build(source: VideoFrame, layers: readonly TabLayer[], init: FrameTimes): Promise<VideoFrame> {
    const { width: W, height: H } = this;
    const vis = source.visibleRect!;
    const planes = this.free.pop() ?? new Uint8Array(this.size);
    try {
      await source.copyTo(planes, { rect: { x: vis.x, y: vis.y, width: W, height: H }, layout: this.layout });
      for (const layer of layers) layOver(planes, W, H, layer);
      return new VideoFrame(planes, { format: "I420", codedWidth: W, codedHeight: H, layout: this.layout, colorSpace: BT709_LIMITED, ...init } as VideoFrameBufferInit);
    } finally {
      this.free.push(planes);
    }
  }
}

/** A frame to build elsewhere: its layers named by key, each sent with its arrays the first time. */
export interface PlaneRequest {
  kind: "planes";
  id: number;
  frame: VideoFrame;
  width: number;
  height: number;
  layers: { key: string; layer?: TabLayer }[];
  init: FrameTimes;
}

/** Builds plane frames asked for by key; lives on the painter worker. */
export class PlaneAnswers {
  private builder: PlaneBuilder | null = null;
  private readonly layers = new Map<string, TabLayer>();

  async answer(request: PlaneRequest): Promise<VideoFrame> {
    const { frame, width, height } = request;
    try {
      // Kept for the whole export: it sends each only once, and they are few (the lines' states repeat).
      const layers = request.layers.map(({ key, layer }) => {
        if (layer) this.layers.set(key, layer);
        const known = this.layers.get(key);
        if (!known) throw new Error(`export paint: no layer ${key}`);
        return known;
      });
      if (this.builder?.width !== width || this.builder.height !== height) this.builder = new PlaneBuilder(width, height);
      return await this.builder.build(frame, layers, request.init);
    } finally {
      frame.close();
    }
  }
}

/** Where plane frames can be built off this thread; null while it cannot. */
export interface PlaneRemote {
  planes(request: Omit<PlaneRequest, "kind" | "id">): Promise<VideoFrame>;
}

/**
 * Builds output frames on decoded frames' planes with the tabs laid over
 * them: their still part, made once, then their lines, made once for each
 * state they take (they hold still for most of their loop, which repeats).
 * The tabs are drawn on the export worker's thread; the frames are built on
 * the painter worker once it runs, here until then.
 */
export class PlaneFrames {
  private ctx: OffscreenCanvasRenderingContext2D | null = null;
  private readonly kept = new Map<string, TabLayer | null>();
  /** The layers the painter worker holds, by key. */
  private readonly sent = new Set<string>();
  private scratch: TabLayer | undefined;
  private readonly builder: PlaneBuilder;

  constructor(
    private readonly width: number,
    private readonly height: number,
    private readonly assets: { logo: Logo; ink: WatermarkInk },
    private readonly remote: () => PlaneRemote | null = () => null,
  ) {
    this.builder = new PlaneBuilder(width, height);
  }

  /** The transparent canvas the tabs are drawn on: the output's size, so they
   * are drawn where and as `composite` draws them; only their region is read. */
  private context(): OffscreenCanvasRenderingContext2D {
    this.ctx ??= new OffscreenCanvas(this.width, this.height).getContext("2d", { willReadFrequently: true });
    if (!this.ctx) throw new Error("export: could not create a 2D context");
    return this.ctx;
  }

  private layer(part: BannerPart, tabs: readonly WatermarkLayer[], timeMs: number): { key: string; layer: TabLayer | null } {
    const { width: W, height: H } = this;
    const { logo, ink } = this.assets;
    // A part's picture follows from the tabs' places and, for the lines, their state alone.
    const key = JSON.stringify([part, tabs.map((t) => [t.x, t.y]), part === "lines" ? bannerLinesState(timeMs) : null]);
    const kept = this.kept.get(key);
    if (kept !== undefined) {
      // Kept in the order last laid, so the still part, laid every frame, stays.
      this.kept.delete(key);
      this.kept.set(key, kept);
      return { key, layer: kept };
    }
    const region = tabsRegion(tabs, W, H, logo, part);
    let layer: TabLayer | null = null;
    if (region) {
      const ctx = this.context();
      ctx.clearRect(region.x, region.y, region.w, region.h);
      ctx.save();
      ctx.globalAlpha = 1;
      for (const tab of tabs) drawBanner(ctx, tab.x, tab.y, timeMs, W, H, logo, ink, part);
      ctx.restore();
      this.scratch = tabLayer(ctx.getImageData(region.x, region.y, region.w, region.h).data, region, W, this.scratch);
      layer = keptCopy(this.scratch);
    }
    if (this.kept.size >= KEPT_LINES) this.kept.delete(this.kept.keys().next().value!);
    this.kept.set(key, layer);
    return { key, layer };
  }

  /** The output frame: `source`'s planes with `tabs` laid over at `timeMs`. `source` is the caller's to close. */
  async frame(source: VideoFrame, tabs: readonly WatermarkLayer[], timeMs: number, init: FrameTimes): Promise<VideoFrame> {
    const parts = (["still", "lines"] as const).map((part) => this.layer(part, tabs, timeMs)).filter((p) => p.layer);
    const remote = this.remote();
    if (!remote) return this.builder.build(source, parts.map((p) => p.layer!), init);
    const layers = parts.map(({ key, layer }) => (this.sent.has(key) ? { key } : (this.sent.add(key), { key, layer: layer! })));
    // The painter worker takes a frame of its own; this one stays the caller's.
    return remote.planes({ frame: source.clone(), width: this.width, height: this.height, layers, init });
  }
}
