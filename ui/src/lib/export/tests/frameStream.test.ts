// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answerPaint, FramePainter, FrameStream, OverlayFrames, PaintedStream, RemotePainter, syncStart, type PainterWorker, type PaintRequest } from "../frameStream";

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

it("a range feeds every picture shown in it, reordered ones after its out-point too, and skips unreferenced ones before it", async () => {
  const fed: number[] = [];
  vi.stubGlobal(
    "EncodedVideoChunk",
    class {
      constructor(readonly init: { timestamp: number }) {}
    },
  );
  vi.stubGlobal(
    "VideoDecoder",
    class {
      decodeQueueSize = 0;
      state = "configured";
      constructor(private readonly handlers: { output: (f: VideoFrame) => void }) {}
      configure() {}
      decode(chunk: { init: { timestamp: number } }) {
        fed.push(chunk.init.timestamp);
        this.handlers.output({ timestamp: chunk.init.timestamp, close: () => undefined } as unknown as VideoFrame);
      }
      flush = () => Promise.resolve();
      close() {
        this.state = "closed";
      }
    },
  );
  // An IDR, then references (P) each followed by two unreferenced B pictures shown before it, in decode order.
  const unit = (header: number) => new Uint8Array([0, 0, 0, 2, header, 0x80]);
  const picture = (shown: number, header: number) => ({ cts: shown * 1000, dts: 0, duration: 1000, is_sync: header === 0x65, data: unit(header) });
  const order: [number, number][] = [[0, 0x65], [3, 0x41], [1, 0x01], [2, 0x01], [6, 0x41], [4, 0x01], [5, 0x01], [9, 0x41], [7, 0x01], [8, 0x01]];
  const video = { trackId: 1, codec: "avc1.64001f", codedWidth: 2, codedHeight: 2, displayWidth: 2, displayHeight: 2, timescale: 1_000_000, durationSeconds: 0.01, description: new Uint8Array([1, 100, 0, 31, 0xff, 0xe0, 0]), samples: order.map(([shown, header]) => picture(shown, header)) };
  const stream = new FrameStream(video, { codec: video.codec }, 2000, 4000, (e) => e);
  const shown: number[] = [];
  for (let f = await stream.take(); f; f = await stream.take()) shown.push(f.timestamp);
  // Picture 1 is left out; 4 comes after 6 in decode order and is still fed.
  expect(fed).toEqual([0, 3000, 2000, 6000, 4000]);
  expect(shown).toEqual([3000, 2000, 4000]);
  stream.close();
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

describe("frames painted on the painter worker", () => {
  // Canvases that remember the first byte of the pixels last put on them.
  let putFirstBytes: number[];
  beforeEach(() => {
    putFirstBytes = [];
    vi.stubGlobal(
      "ImageData",
      class {
        constructor(
          readonly data: Uint8ClampedArray | number,
          readonly width: number,
          readonly height?: number,
        ) {
          if (typeof data === "number") this.data = new Uint8ClampedArray(data * (width as number) * 4);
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
          return { putImageData: (image: { data: Uint8ClampedArray }) => putFirstBytes.push(image.data[0]!) };
        }
      },
    );
  });

  /** 4 × 2 frames whose RGBA copy starts with 100 + their time; `copy` says whether one works here. */
  function frames(times: number[], copy = true) {
    const open = new Set<number>();
    const all = times.map((timestamp) => {
      open.add(timestamp);
      return {
        timestamp,
        duration: 10,
        format: "I420",
        displayWidth: 4,
        displayHeight: 2,
        visibleRect: { x: 0, y: 0, width: 4, height: 2 },
        copyTo: async (into: ArrayBuffer | Uint8ClampedArray) => {
          if (!copy) throw new Error("not supported");
          new Uint8Array(into instanceof ArrayBuffer ? into : into.buffer)[0] = 100 + timestamp;
          return [];
        },
        close: () => open.delete(timestamp),
      } as unknown as VideoFrame;
    });
    const queue = [...all];
    const stream = { take: async () => queue.shift() ?? null, close: () => queue.splice(0).forEach((f) => f.close()) } as unknown as FrameStream;
    return { stream, open };
  }

  /** A worker that answers when told, through the real worker's half. */
  function fakeWorker() {
    const requests: PaintRequest[] = [];
    const worker: PainterWorker & { requests: PaintRequest[]; say(data: unknown): void; answer(order?: "reversed"): Promise<void> } = {
      requests,
      onmessage: null,
      onerror: null,
      postMessage: (msg: PaintRequest) => void requests.push(msg),
      terminate: () => undefined,
      say: (data) => worker.onmessage?.({ data } as MessageEvent),
      async answer(order) {
        const batch = requests.splice(0);
        if (order === "reversed") batch.reverse();
        for (const r of batch) worker.say((await answerPaint(r)).answer);
      },
    };
    return worker;
  }
  const remoteOf = (worker: PainterWorker) => {
    const remote = new RemotePainter(worker);
    return () => remote;
  };
  const settle = async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  };

  it("come back in their order, painted here until the worker says it runs, its buffers reused", async () => {
    const { stream, open } = frames([0, 1, 2, 3, 4]);
    const worker = fakeWorker();
    const painted = new PaintedStream(stream, new FramePainter(), remoteOf(worker), 2);
    const seen: number[] = [];
    const first = await painted.take();
    seen.push(first!.timestamp);
    first!.close();
    // Not yet running: nothing was sent, and frames sent to a worker that never starts would be lost.
    expect(worker.requests).toEqual([]);
    worker.say("ready");
    const buffers = new Set<ArrayBuffer>();
    for (;;) {
      const next = painted.take();
      await settle();
      worker.requests.forEach((r) => buffers.add(r.pixels));
      await worker.answer("reversed");
      const frame = await next;
      if (!frame) break;
      expect(frame.image).toBeInstanceOf(OffscreenCanvas);
      seen.push(frame.timestamp);
      frame.close();
    }
    expect(seen).toEqual([0, 1, 2, 3, 4]);
    // Each picture is the pixels of its own frame.
    expect(putFirstBytes).toEqual([100, 101, 102, 103, 104]);
    expect([...open]).toEqual([]);
    expect(buffers.size).toBeLessThan(4);
  });

  it("frames not wanted painted pass by the worker as they are, in order among the painted ones", async () => {
    const { stream, open } = frames([0, 1, 2, 3]);
    const worker = fakeWorker();
    const painted = new PaintedStream(stream, new FramePainter(), remoteOf(worker), 2, (f) => f.timestamp % 2 === 1);
    worker.say("ready");
    const seen: [number, boolean][] = [];
    for (;;) {
      const next = painted.take();
      await settle();
      await worker.answer();
      const frame = await next;
      if (!frame) break;
      seen.push([frame.timestamp, frame.frame !== undefined]);
      if (frame.frame) {
        expect(frame.image).toBe(frame.frame);
        expect(open.has(frame.timestamp)).toBe(true);
      }
      frame.close();
    }
    expect(seen).toEqual([
      [0, true],
      [1, false],
      [2, true],
      [3, false],
    ]);
    expect(putFirstBytes).toEqual([101, 103]);
    expect([...open]).toEqual([]);
  });

  it("a frame the worker cannot copy is drawn as it is; a stopped worker fails the run", async () => {
    const refused = frames([0, 1], false);
    const worker = fakeWorker();
    const painted = new PaintedStream(refused.stream, new FramePainter(), remoteOf(worker), 2);
    worker.say("ready");
    const next = painted.take();
    await settle();
    expect(worker.requests.map((r) => r.frame.timestamp)).toEqual([0, 1]);
    await worker.answer();
    const back = (await next)!;
    expect(back.image).toMatchObject({ timestamp: 0 });
    back.close();
    expect(refused.open.has(0)).toBe(false);
    painted.close();
    await settle();
    await worker.answer();
    await settle();
    expect([...refused.open]).toEqual([]);

    const stopped = fakeWorker();
    const { stream } = frames([0, 1]);
    const failing = new PaintedStream(stream, new FramePainter(), remoteOf(stopped), 2);
    stopped.say("ready");
    const pending = failing.take();
    await settle();
    stopped.onerror?.(new Event("error"));
    await expect(pending).rejects.toThrow("export paint: the frame painter stopped");
  });
});
