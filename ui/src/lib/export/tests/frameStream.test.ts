// @vitest-environment node
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { OverlayFrames, syncStart, type FrameStream } from "../frameStream";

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
