// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { RemotePainter, type PainterWorker, type PaintAnswer } from "../frameStream";
import { layOver, PlaneAnswers, planesFit, tabLayer, tabsRegion, type PlaneRequest } from "../planeFrames";
import type { Rect, WatermarkLayer } from "../renderSpec";

const KR = 0.2126;
const KB = 0.0722;
const KG = 1 - KR - KB;

/** BT.709 video range to RGB (0–255, unrounded) and back, the reference for the blend. */
function toRgb([y, u, v]: number[]): number[] {
  const l = ((y! - 16) * 255) / 219;
  const cb = ((u! - 128) * 255) / 224;
  const cr = ((v! - 128) * 255) / 224;
  const r = l + 2 * (1 - KR) * cr;
  const b = l + 2 * (1 - KB) * cb;
  return [r, (l - KR * r - KB * b) / KG, b];
}
function toYuv([r, g, b]: number[]): number[] {
  const l = KR * r! + KG * g! + KB * b!;
  return [16 + (219 / 255) * l, 128 + ((224 / 255) * (b! - l)) / (2 * (1 - KB)), 128 + ((224 / 255) * (r! - l)) / (2 * (1 - KR))];
}

/** A flat `width` × `height` picture of one YUV colour, as tightly packed 4:2:0 planes. */
function flat(width: number, height: number, [y, u, v]: number[]): Uint8Array {
  const luma = width * height;
  const planes = new Uint8Array(luma + (luma >> 1));
  planes.fill(y!, 0, luma);
  planes.fill(u!, luma, luma + (luma >> 2));
  planes.fill(v!, luma + (luma >> 2));
  return planes;
}

const sample = (planes: Uint8Array, width: number, height: number, x: number, y: number) => {
  const luma = width * height;
  const c = (y >> 1) * (width >> 1) + (x >> 1);
  return [planes[y * width + x]!, planes[luma + c]!, planes[luma + (luma >> 2) + c]!];
};

describe("tabs laid over the planes", () => {
  // Each case: the source's colour and one RGBA pixel laid over a whole 2×2 block.
  it.each([
    ["opaque white over grey", [126, 128, 128], [255, 255, 255, 255]],
    ["half-transparent dark over red", [63, 102, 240], [10, 9, 8, 128]],
    ["faint accent over blue", [32, 240, 118], [252, 107, 51, 26]],
    ["opaque accent over black", [16, 128, 128], [252, 107, 51, 255]],
    ["a tenth of white over yellow", [219, 16, 138], [255, 255, 255, 25]],
  ])("%s: as the canvas would blend it in RGB", (_name, source, pixel) => {
    const planes = flat(4, 4, source);
    const region: Rect = { x: 2, y: 2, w: 2, h: 2 };
    const rgba = new Uint8ClampedArray(16);
    for (let p = 0; p < 16; p += 4) rgba.set(pixel, p);
    layOver(planes, 4, 4, tabLayer(rgba, region, 4));
    const a = pixel[3]! / 255;
    const want = toYuv(toRgb(source).map((c, i) => pixel[i]! * a + c * (1 - a)));
    const got = sample(planes, 4, 4, 3, 3);
    got.forEach((c, i) => expect(Math.abs(c - want[i]!)).toBeLessThanOrEqual(1));
    // Outside the region the source is as it was.
    expect(sample(planes, 4, 4, 0, 0)).toEqual(source);
  });

  it("takes each chroma sample from the mean of its four pixels, and leaves transparent pixels alone", () => {
    const source = [81, 90, 240];
    const planes = flat(4, 2, source);
    // Left block: one opaque white pixel of four. Right block: nothing drawn.
    const rgba = new Uint8ClampedArray(4 * 2 * 4);
    rgba.set([255, 255, 255, 255], 0);
    layOver(planes, 4, 2, tabLayer(rgba, { x: 0, y: 0, w: 4, h: 2 }, 4));
    expect(sample(planes, 4, 2, 0, 0)[0]).toBe(235);
    expect([1, 4 + 1, 4].map((at) => planes[at])).toEqual([81, 81, 81]);
    const rgb = toRgb(source);
    const mean = rgb.map((c) => (255 + 3 * c) / 4);
    const want = toYuv(mean);
    const [, u, v] = sample(planes, 4, 2, 0, 0);
    expect(Math.abs(u! - want[1]!)).toBeLessThanOrEqual(1);
    expect(Math.abs(v! - want[2]!)).toBeLessThanOrEqual(1);
    expect(sample(planes, 4, 2, 2, 0)).toEqual(source);
    expect([...planes.subarray(2, 4), ...planes.subarray(6, 8)]).toEqual([81, 81, 81, 81]);
  });

  it("a layer made into a smaller layer's arrays holds all its samples", () => {
    const opaque = (w: number, h: number) => new Uint8ClampedArray(w * h * 4).fill(255);
    const small = tabLayer(opaque(2, 2), { x: 0, y: 0, w: 2, h: 2 }, 8);
    const big = tabLayer(opaque(8, 4), { x: 0, y: 0, w: 8, h: 4 }, 8, small);
    expect([big.luma.length, big.chroma.length]).toEqual([32, 8]);
    const planes = flat(8, 4, [16, 128, 128]);
    layOver(planes, 8, 4, big);
    expect([...planes.subarray(0, 32)].every((y) => y === 235)).toBe(true);
  });
});

describe("the tabs' region", () => {
  const tab = (x: number, y: number): WatermarkLayer => ({ kind: "watermark", x, y });
  it.each([
    ["centre", [tab(0.5, 0.5)]],
    ["top-left corner", [tab(0, 0)]],
    ["bottom-right corner", [tab(1, 1)]],
    ["two tabs", [tab(0, 0), tab(1, 1)]],
  ])("%s: on the canvas in whole chroma samples, around each tab's panel", (_name, tabs) => {
    for (const [width, height] of [
      [1280, 720],
      [1918, 1080],
    ] as const) {
      for (const part of ["still", "lines"] as const) {
        const r = tabsRegion(tabs, width, height, null, part)!;
        expect([r.x % 2, r.y % 2, r.w % 2, r.h % 2]).toEqual([0, 0, 0, 0]);
        expect(r.x >= 0 && r.y >= 0 && r.x + r.w <= width && r.y + r.h <= height).toBe(true);
      }
      const still = tabsRegion(tabs, width, height, null, "still")!;
      const lines = tabsRegion(tabs, width, height, null, "lines")!;
      // The lines lie right of the lockup, inside the still part's region.
      expect(lines.x).toBeGreaterThan(still.x);
      expect(lines.x + lines.w).toBe(still.x + still.w);
    }
  });

  it("is null without tabs", () => {
    expect(tabsRegion([], 1280, 720, null, "still")).toBeNull();
  });
});

describe("decoded frames whose planes are the output's", () => {
  const frame = (extra: Record<string, unknown> = {}) =>
    ({
      format: "I420",
      visibleRect: { x: 0, y: 0, width: 1280, height: 720 },
      displayWidth: 1280,
      displayHeight: 720,
      colorSpace: { primaries: "bt709", transfer: "bt709", matrix: "bt709", fullRange: false },
      ...extra,
    }) as unknown as VideoFrame;
  const bt709 = { primaries: "bt709", transfer: "bt709", matrix: "bt709" };
  it.each([
    ["4:2:0 BT.709 video range at the output's size", frame(), 1280, true],
    ["another size", frame(), 1920, false],
    ["NV12", frame({ format: "NV12" }), 1280, false],
    ["with alpha", frame({ format: "I420A" }), 1280, false],
    ["full range", frame({ colorSpace: { ...bt709, fullRange: true } }), 1280, false],
    ["BT.601", frame({ colorSpace: { ...bt709, matrix: "smpte170m", fullRange: false } }), 1280, false],
    ["range unknown", frame({ colorSpace: { ...bt709, fullRange: null } }), 1280, false],
    ["shown stretched", frame({ displayWidth: 1440 }), 1280, false],
    ["cropped at an odd row", frame({ visibleRect: { x: 0, y: 1, width: 1280, height: 720 } }), 1280, false],
  ])("%s: %s", (_name, f, width, fits) => {
    expect(planesFit(f, width, 720)).toBe(fits);
  });
});

describe("output frames built on the painter worker", () => {
  it("take each layer's arrays once, by key, and come back as the frames built here would", async () => {
    const made: { planes: number[]; timestamp: number }[] = [];
    vi.stubGlobal(
      "VideoFrame",
      class {
        readonly timestamp: number;
        constructor(planes: Uint8Array, init: { timestamp: number }) {
          this.timestamp = init.timestamp;
          made.push({ planes: [...planes], timestamp: init.timestamp });
        }
        close() {}
      },
    );
    try {
      const [width, height] = [4, 2];
      const source = (y: number) => {
        const planes = flat(width, height, [y, 128, 128]);
        return { visibleRect: { x: 0, y: 0, width, height }, copyTo: async (into: Uint8Array) => void into.set(planes), close: vi.fn() } as unknown as VideoFrame;
      };
      // White over the top-left pixel's four neighbours at half strength.
      const rgba = new Uint8ClampedArray(2 * 2 * 4).fill(255);
      for (let p = 3; p < rgba.length; p += 4) rgba[p] = 128;
      const layer = tabLayer(rgba, { x: 0, y: 0, w: 2, h: 2 }, width);
      const answers = new PlaneAnswers();
      const posted: PlaneRequest[] = [];
      const worker: PainterWorker = {
        onmessage: null,
        onerror: null,
        terminate: () => undefined,
        postMessage(request) {
          posted.push(request as PlaneRequest);
          void answers.answer(request as PlaneRequest).then(
            (frame) => worker.onmessage?.({ data: { id: (request as PlaneRequest).id, frame } satisfies PaintAnswer } as MessageEvent),
            (e: Error) => worker.onmessage?.({ data: { id: (request as PlaneRequest).id, error: e.message } satisfies PaintAnswer } as MessageEvent),
          );
        },
      };
      const remote = new RemotePainter(worker);
      const first = await remote.planes({ frame: source(100), width, height, layers: [{ key: "still", layer }], init: { timestamp: 0, duration: 1 } });
      const again = await remote.planes({ frame: source(50), width, height, layers: [{ key: "still" }], init: { timestamp: 1, duration: 1 } });
      expect([first.timestamp, again.timestamp]).toEqual([0, 1]);
      // The same as laying the layer here.
      const want = (y: number) => {
        const planes = flat(width, height, [y, 128, 128]);
        layOver(planes, width, height, layer);
        return [...planes];
      };
      expect(made.map((m) => m.planes)).toEqual([want(100), want(50)]);
      expect(posted.map((r) => r.layers.map((l) => !!l.layer))).toEqual([[true], [false]]);
      // A key the worker was never sent fails that frame with a reason, and closes the frame it was given.
      const lost = source(10);
      await expect(remote.planes({ frame: lost, width, height, layers: [{ key: "lines" }], init: { timestamp: 2, duration: 1 } })).rejects.toThrow("export paint: no layer lines");
      expect(lost.close).toHaveBeenCalled();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
