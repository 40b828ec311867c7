// Decoded frames of one source range, pulled one at a time. Only a few
// frames are held at once, so a long overlay costs the same memory as a
// short one.

import type { DemuxedVideo } from "./exportDemux";
import type { PlaneRemote, PlaneRequest } from "./planeFrames";
import { avcCLengthSize } from "./spsColour";

const QUEUE_LIMIT = 8;
const READY_LIMIT = 3;
const micros = (ticks: number, timescale: number) => Math.round((ticks * 1_000_000) / timescale);
export const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Index of the last sync sample at or before `atUs` (0 when none is). */
export function syncStart(video: Pick<DemuxedVideo, "samples" | "timescale">, atUs: number): number {
  let start = 0;
  video.samples.forEach((s, i) => {
    if (s.is_sync && micros(s.cts, video.timescale) <= atUs) start = i;
  });
  return start;
}

/**
 * Index of the last sample to feed for a range ending at `outUs`: the first
 * one past it, or a later one in decode order still shown inside the range
 * (a reordered frame) when there is one.
 */
export function lastToFeed(video: Pick<DemuxedVideo, "samples" | "timescale">, start: number, outUs: number): number {
  const { samples, timescale } = video;
  let firstPast = -1;
  let lastInside = start - 1;
  for (let i = start; i < samples.length; i++) {
    if (micros(samples[i]!.cts, timescale) <= outUs + 1) lastInside = i;
    else if (firstPast < 0) firstPast = i;
  }
  return Math.max(firstPast, lastInside);
}

/**
 * Whether an H.264 access unit (length-prefixed NAL units) is a picture no
 * other picture refers to: its slices' nal_ref_idc is 0. Such a picture
 * before the range is left undecoded, since nothing shown needs it.
 */
export function avcNonReference(unit: Uint8Array, lengthSize: number): boolean {
  for (let at = 0; at + lengthSize < unit.length; ) {
    let size = 0;
    for (let i = 0; i < lengthSize; i++) size = size * 256 + unit[at + i]!;
    const header = unit[at + lengthSize]!;
    const type = header & 0x1f;
    if (type === 1 || type === 5) return (header & 0x60) === 0;
    at += lengthSize + size;
  }
  return false;
}

const unreferencedOf = new WeakMap<object, Int8Array>();

/** Whether a sample of the track is an H.264 picture nothing refers to
 * (always false for other codecs); worked out once for each sample. */
export function unreferenced(video: Pick<DemuxedVideo, "samples" | "codec" | "description">, sample: number): boolean {
  if (!/^avc[13]/.test(video.codec) || !video.description) return false;
  let known = unreferencedOf.get(video.samples);
  if (!known) unreferencedOf.set(video.samples, (known = new Int8Array(video.samples.length)));
  if (known[sample] === 0) known[sample] = avcNonReference(video.samples[sample]!.data, avcCLengthSize(video.description)) ? 1 : -1;
  return known[sample] === 1;
}

export class FrameStream {
  private readonly decoder: VideoDecoder;
  private readonly ready: VideoFrame[] = [];
  private next: number;
  private readonly last: number;
  private flushed = false;
  private ended = false;
  private failure: Error | null = null;
  private wake: (() => void) | null = null;

  /** Frames with times in [inUs − 1, outUs + 1], in presentation order. */
  constructor(
    private readonly video: DemuxedVideo,
    config: VideoDecoderConfig,
    private readonly inUs: number,
    private readonly outUs: number,
    private readonly onError: (e: Error) => Error,
  ) {
    this.next = syncStart(video, inUs);
    this.last = lastToFeed(video, this.next, outUs);
    this.decoder = new VideoDecoder({
      output: (frame) => {
        if (frame.timestamp < inUs - 1 || frame.timestamp > outUs + 1) frame.close();
        else this.ready.push(frame);
        this.poke();
      },
      error: (e) => {
        this.failure ??= onError(e);
        this.poke();
      },
    });
    this.decoder.configure(config);
  }

  private poke(): void {
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }

  /** Feeds until the decoder's queue is full; flushes once every sample is in. */
  private feed(): void {
    const { samples, timescale } = this.video;
    while (this.next <= this.last && this.decoder.decodeQueueSize <= QUEUE_LIMIT) {
      const at = this.next++;
      const s = samples[at]!;
      // Nothing shown needs an unreferenced picture before the range.
      if (micros(s.cts, timescale) < this.inUs - 1 && unreferenced(this.video, at)) continue;
      this.decoder.decode(
        new EncodedVideoChunk({
          type: s.is_sync ? "key" : "delta",
          timestamp: micros(s.cts, timescale),
          duration: micros(s.duration, timescale),
          data: s.data,
        }),
      );
    }
    if (this.next > this.last && !this.flushed) {
      this.flushed = true;
      this.decoder.flush().then(
        () => {
          this.ended = true;
          this.poke();
        },
        (e) => {
          this.failure ??= this.onError(e);
          this.poke();
        },
      );
    }
  }

  /** Waits until a frame is ready or the range is done; null at the end. */
  async peek(): Promise<VideoFrame | null> {
    for (;;) {
      if (this.failure) throw this.failure;
      if (this.ready.length > 0) {
        if (this.ready.length < READY_LIMIT) this.feed();
        return this.ready[0]!;
      }
      if (this.ended) return null;
      const woken = new Promise<void>((resolve) => (this.wake = resolve));
      this.feed();
      // The queue drains by itself; wait for output, or a little when the queue was full.
      await Promise.race([woken, pause(3)]);
    }
  }

  /** The next frame, now owned by the caller. */
  async take(): Promise<VideoFrame | null> {
    const frame = await this.peek();
    if (frame) this.ready.shift();
    return frame;
  }

  close(): void {
    this.ended = true;
    for (const f of this.ready.splice(0)) f.close();
    if (this.decoder.state !== "closed") this.decoder.close();
    this.poke();
  }
}

const RGBA_COPY = { format: "RGBA", colorSpace: "srgb" } as VideoFrameCopyToOptions;

/**
 * Decoded frames as pictures a canvas draws cheaply. Drawn on a canvas as it
 * is, a decoded frame takes the slow conversion path (about 25 ms for a 720p
 * frame with no GPU, most of an export's time); copied out as RGBA it takes a
 * few. One canvas is reused, so a picture holds until the next `paint` or `place`.
 */
export class FramePainter {
  private canvas: OffscreenCanvas | null = null;
  private ctx: OffscreenCanvasRenderingContext2D | null = null;
  private pixels: ImageData | null = null;
  private copyRefused = false;

  /** Whether the frame's RGBA copy can stand in for it: a frame whose display
   * size is not its visible size is drawn stretched, which takes the frame itself. */
  copyable(frame: VideoFrame): boolean {
    const rect = frame.visibleRect;
    return !this.copyRefused && !!rect && typeof OffscreenCanvas !== "undefined" && frame.displayWidth === rect.width && frame.displayHeight === rect.height;
  }

  private context(width: number, height: number): OffscreenCanvasRenderingContext2D | null {
    if (!this.canvas || this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas = new OffscreenCanvas(width, height);
      this.ctx = this.canvas.getContext("2d");
      this.pixels = null;
    }
    return this.ctx;
  }

  /** The frame's picture, or the frame itself where the copy cannot stand in for it. */
  async paint(frame: VideoFrame): Promise<CanvasImageSource> {
    if (!this.copyable(frame)) return frame;
    const { width, height } = frame.visibleRect!;
    const ctx = this.context(width, height);
    if (!ctx) return frame;
    this.pixels ??= new ImageData(width, height);
    try {
      await frame.copyTo(this.pixels.data, RGBA_COPY);
    } catch {
      // A browser without RGBA copies.
      this.copyRefused = true;
      return frame;
    }
    ctx.putImageData(this.pixels, 0, 0);
    return this.canvas!;
  }

  /** A frame's RGBA pixels, copied elsewhere, as its picture; null without a canvas. */
  place(pixels: ArrayBuffer, width: number, height: number): CanvasImageSource | null {
    const ctx = this.context(width, height);
    if (!ctx) return null;
    ctx.putImageData(new ImageData(new Uint8ClampedArray(pixels), width, height), 0, 0);
    return this.canvas;
  }
}

/** A frame sent to the painter worker with a buffer for its RGBA pixels. */
export interface PaintRequest {
  id: number;
  frame: VideoFrame;
  pixels: ArrayBuffer;
}

/** The buffer filled, or the frame handed back where it could not be copied;
 * for a plane frame, the frame built or why it could not be. */
export type PaintAnswer = { id: number; pixels: ArrayBuffer } | { id: number; frame: VideoFrame } | { id: number; error: string };

/** The painter worker's half: the frame copied into the buffer, then closed. */
export async function answerPaint({ id, frame, pixels }: PaintRequest): Promise<{ answer: PaintAnswer; transfer: Transferable[] }> {
  try {
    await frame.copyTo(pixels, RGBA_COPY);
  } catch {
    return { answer: { id, frame }, transfer: [frame] };
  }
  frame.close();
  return { answer: { id, pixels }, transfer: [pixels] };
}

/** The painter worker as the export's side sees it. */
export interface PainterWorker {
  postMessage(message: PaintRequest | PlaneRequest, transfer: Transferable[]): void;
  onmessage: ((e: MessageEvent) => void) | null;
  onerror: ((e: Event) => void) | null;
  terminate(): void;
}

/** The first message of a painter worker that runs. */
export const PAINTER_READY = "ready";

/**
 * Copies decoded frames to RGBA on a worker of its own. Frames are sent only
 * once it has said it runs: one that failed to start would hold them for good.
 */
export class RemotePainter implements PlaneRemote {
  private ready = false;
  private failure: Error | null = null;
  private nextId = 0;
  private readonly waiting = new Map<number, { resolve: (got: ArrayBuffer | VideoFrame) => void; reject: (e: Error) => void }>();
  private readonly spare: ArrayBuffer[] = [];

  constructor(private readonly worker: PainterWorker) {
    worker.onmessage = (e: MessageEvent<PaintAnswer | typeof PAINTER_READY>) => {
      const msg = e.data;
      if (msg === PAINTER_READY) {
        this.ready = true;
        return;
      }
      const waiter = this.waiting.get(msg.id);
      this.waiting.delete(msg.id);
      if ("error" in msg) waiter?.reject(new Error(msg.error));
      else waiter?.resolve("pixels" in msg ? msg.pixels : msg.frame);
    };
    worker.onerror = (e) => {
      e.preventDefault?.();
      this.failure ??= new Error("export paint: the frame painter stopped");
      for (const { reject } of this.waiting.values()) reject(this.failure);
      this.waiting.clear();
    };
  }

  get usable(): boolean {
    return this.ready && !this.failure;
  }

  /** The frame's RGBA pixels, or the frame back where the worker could not copy
   * it. The frame is the worker's from here on. */
  pixels(frame: VideoFrame, byteLength: number): Promise<ArrayBuffer | VideoFrame> {
    const at = this.spare.findIndex((b) => b.byteLength === byteLength);
    const pixels = at >= 0 ? this.spare.splice(at, 1)[0]! : new ArrayBuffer(byteLength);
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.worker.postMessage({ id, frame, pixels }, [frame, pixels]);
    });
  }

  /** An output frame built on the worker from `frame`, which is the worker's from here on. */
  planes(request: Omit<PlaneRequest, "kind" | "id">): Promise<VideoFrame> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve: (got) => resolve(got as VideoFrame), reject });
      this.worker.postMessage({ kind: "planes", id, ...request }, [request.frame]);
    });
  }

  /** A buffer whose pixels are drawn, for the next frames. */
  recycle(pixels: ArrayBuffer): void {
    if (this.spare.length < 4) this.spare.push(pixels);
  }

  close(): void {
    this.worker.terminate();
  }
}

/** A decoded frame's times and sizes with its picture; `close` lets go of both. */
export interface PaintedFrame {
  timestamp: number;
  duration: number | null;
  displayWidth: number;
  displayHeight: number;
  opaque: boolean;
  image: CanvasImageSource;
  /** The decoded frame itself, left unpainted where the caller said it builds on its planes. */
  frame?: VideoFrame;
  close(): void;
}

type Ahead = Omit<PaintedFrame, "image" | "close" | "frame"> & { width: number; height: number; raw: boolean; got: Promise<ArrayBuffer | VideoFrame> };

/**
 * A stream's frames with their pictures, painted a few frames ahead on the
 * painter worker when there is one: the RGBA copy is the costliest step of a
 * frame on the export's thread, and there it runs while this thread composites
 * and encodes the frames before.
 */
export class PaintedStream {
  private readonly ahead: Ahead[] = [];
  private pumping: Promise<void> | null = null;
  private ended = false;
  private closed = false;
  private failure: Error | null = null;
  private arrived: (() => void) | null = null;

  constructor(
    private readonly stream: FrameStream,
    private readonly painter: FramePainter,
    /** The painter worker, asked for only when a frame is to be painted, so it starts only then. */
    private readonly remote: () => RemotePainter | null,
    private readonly depth = 3,
    /** Whether a frame needs its picture; one that does not is handed on as it is. */
    private readonly wanted: (frame: VideoFrame) => boolean = () => true,
  ) {}

  private send(frame: VideoFrame): void {
    const meta = {
      timestamp: frame.timestamp,
      duration: frame.duration,
      displayWidth: frame.displayWidth,
      displayHeight: frame.displayHeight,
      opaque: frame.format !== null && !frame.format.endsWith("A"),
      width: frame.visibleRect?.width ?? 0,
      height: frame.visibleRect?.height ?? 0,
    };
    const raw = !this.wanted(frame);
    const remote = raw ? null : this.remote();
    const got = remote?.usable && this.painter.copyable(frame) ? remote.pixels(frame, meta.width * meta.height * 4) : Promise.resolve(frame);
    // A stopped worker fails every frame on its way; the first one taken reports it.
    got.catch(() => undefined);
    this.ahead.push({ ...meta, raw, got });
    this.arrived?.();
    this.arrived = null;
  }

  /** Sends frames on as they are decoded until `depth` are ahead. */
  private pump(): Promise<void> {
    this.pumping ??= (async () => {
      try {
        while (!this.ended && this.ahead.length < this.depth) {
          const frame = await this.stream.take();
          if (!frame) this.ended = true;
          else if (this.closed) frame.close();
          else this.send(frame);
        }
      } catch (e) {
        this.failure ??= e instanceof Error ? e : new Error(String(e));
      } finally {
        this.pumping = null;
      }
    })();
    return this.pumping;
  }

  /** The next frame, now owned by the caller; null at the end. */
  async take(): Promise<PaintedFrame | null> {
    while (this.ahead.length === 0) {
      if (this.failure) throw this.failure;
      if (this.ended) return null;
      // Until the first frame is on its way, not until `depth` are.
      await new Promise<void>((resolve) => {
        this.arrived = resolve;
        void this.pump().then(resolve);
      });
    }
    const next = this.ahead.shift()!;
    // The painter keeps working on the next frames while this one is waited on and drawn.
    void this.pump();
    const got = await next.got;
    const { width, height, raw, got: _, ...meta } = next;
    if (raw && !(got instanceof ArrayBuffer)) return { ...meta, image: got, frame: got, close: () => got.close() };
    if (got instanceof ArrayBuffer) {
      const image = this.painter.place(got, width, height);
      this.remote()?.recycle(got);
      if (image) return { ...meta, image, close: () => undefined };
      throw new Error("export: could not create a 2D context");
    }
    // Painted here: there is no worker, or its copy failed (then so does this one, and copies stop).
    const image = await this.painter.paint(got);
    return { ...meta, image, close: () => got.close() };
  }

  close(): void {
    this.ended = this.closed = true;
    for (const { got } of this.ahead.splice(0)) {
      got.then(
        (back) => {
          if (!(back instanceof ArrayBuffer)) back.close();
        },
        () => undefined,
      );
    }
    this.stream.close();
  }
}

/**
 * An overlay's picture for each output time: the last frame at or before the
 * wanted source time (the first one when none is), scaled to its box. Only
 * the current frame and the one after it are held.
 */
export class OverlayFrames {
  private current: { time: number; bitmap: ImageBitmap } | null = null;
  private readonly painter = new FramePainter();

  constructor(
    private readonly stream: FrameStream,
    readonly width: number,
    readonly height: number,
  ) {}

  private async keep(frame: VideoFrame): Promise<void> {
    try {
      const picture = (await this.painter.paint(frame)) as ImageBitmapSource;
      const bitmap = await createImageBitmap(picture, { resizeWidth: this.width, resizeHeight: this.height, resizeQuality: "medium" });
      this.current?.bitmap.close();
      this.current = { time: frame.timestamp, bitmap };
    } finally {
      frame.close();
    }
  }

  async at(wantedUs: number): Promise<ImageBitmap | null> {
    for (;;) {
      const next = await this.stream.peek();
      if (!next) break;
      if (next.timestamp > wantedUs && this.current) break;
      await this.keep((await this.stream.take())!);
      if (next.timestamp > wantedUs) break;
    }
    return this.current?.bitmap ?? null;
  }

  close(): void {
    this.current?.bitmap.close();
    this.current = null;
    this.stream.close();
  }
}
