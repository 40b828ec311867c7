// @vitest-environment node
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { FramePainter, OverlayFrames, syncStart, type FrameStream } from "../frameStream";

// Decoded frames at the given times, pulled one by one as the real stream does.
function fakeStream(times: number[]) {
  const open = new Set<number>();
  const queue = times.map((timestamp) => {
    open.add(timestamp);
    return { timestamp, close: () => open.delete(timestamp) } as unknown as VideoFrame;
  });
  let pulled = 0;
  const stream = {
    peek: async () => queue[0] ?? null,
    take: async () => {
      pulled++;
      return queue.shift() ?? null;
    },
    close: () => queue.splice(0).forEach((f) => f.close()),
  };
  return { stream: stream as unknown as FrameStream, open, pulled: () => pulled };
}

let bitmaps: Set<number>;
beforeEach(() => {
  bitmaps = new Set();
  vi.stubGlobal("createImageBitmap", async (frame: VideoFrame) => {
    const t = frame.timestamp;
    bitmaps.add(t);
    return { t, close: () => bitmaps.delete(t) };
  });
});
afterEach(() => vi.unstubAllGlobals());

it("an overlay shows the last frame at or before each wanted time, holding one picture", async () => {
  const { stream, open, pulled } = fakeStream([100, 200, 300, 400]);
  const overlay = new OverlayFrames(stream, 64, 36);
  const at = async (t: number) => ((await overlay.at(t)) as unknown as { t: number } | null)?.t;
  // Before the first frame: the first one; then the last at or before.
  expect([await at(50), await at(100), await at(250), await at(250), await at(399), await at(1000)]).toEqual([100, 100, 200, 200, 300, 400]);
  expect(pulled()).toBe(4);
  // Each decoded frame is closed once scaled; only the current picture is kept.
  expect([...open]).toEqual([]);
  expect([...bitmaps]).toEqual([400]);
  overlay.close();
  expect([...bitmaps]).toEqual([]);
});

it("decoding starts at the last sync sample at or before the in-point", () => {
  const sample = (cts: number, is_sync: boolean) => ({ cts, dts: cts, duration: 1, is_sync, data: new Uint8Array() });
  const video = { timescale: 1000, samples: [sample(0, true), sample(500, false), sample(1000, true), sample(1500, false)] };
  expect([0, 999_999, 1_000_000, 1_700_000].map((us) => syncStart(video, us))).toEqual([0, 0, 2, 2]);
});

it("a frame is drawn from its RGBA copy, or as it is where the copy cannot stand in for it", async () => {
  const copies: string[] = [];
  vi.stubGlobal(
    "ImageData",
    class {
      readonly data: Uint8ClampedArray;
      constructor(w: number, h: number) {
        this.data = new Uint8ClampedArray(w * h * 4);
      }
    },
  );
  vi.stubGlobal(
    "OffscreenCanvas",
    class {
      constructor(
        readonly width: number,
        readonly height: number,
      ) {}
      getContext() {
        return { putImageData: () => undefined };
      }
    },
  );
  const frame = (name: string, visible: [number, number], display: [number, number], copy: "ok" | "refused" = "ok") =>
    ({
      name,
      visibleRect: { x: 0, y: 0, width: visible[0], height: visible[1] },
      displayWidth: display[0],
      displayHeight: display[1],
      copyTo: async (_: Uint8ClampedArray, options: VideoFrameCopyToOptions & { colorSpace?: string }) => {
        copies.push(`${name} ${options.format} ${options.colorSpace}`);
        if (copy === "refused") throw new Error("not supported");
        return [];
      },
    }) as unknown as VideoFrame;
  const painter = new FramePainter();
  const a = await painter.paint(frame("a", [64, 36], [64, 36]));
  const b = await painter.paint(frame("b", [64, 36], [64, 36]));
  // One canvas at the frame's size, reused while the size holds.
  expect(a).toBe(b);
  expect([(a as OffscreenCanvas).width, (a as OffscreenCanvas).height]).toEqual([64, 36]);
  // Stretched pixels: the copy would lose the stretch, so the frame itself.
  const stretched = frame("stretched", [48, 36], [64, 36]);
  expect(await painter.paint(stretched)).toBe(stretched);
  // A browser without RGBA copies: the frame itself, and no copy tried again.
  const refused = frame("refused", [64, 36], [64, 36], "refused");
  expect(await painter.paint(refused)).toBe(refused);
  const after = frame("after", [64, 36], [64, 36]);
  expect(await painter.paint(after)).toBe(after);
  expect(copies).toEqual(["a RGBA srgb", "b RGBA srgb", "refused RGBA srgb"]);
});
