// Decoded frames of one source range, pulled one at a time. Only a few
// frames are held at once, so a long overlay costs the same memory as a
// short one.

import type { DemuxedVideo } from "./exportDemux";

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

export class FrameStream {
  private readonly decoder: VideoDecoder;
  private readonly ready: VideoFrame[] = [];
  private next: number;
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
    while (this.next < samples.length && this.decoder.decodeQueueSize <= QUEUE_LIMIT) {
      const s = samples[this.next]!;
      // The first sample past the out-point is the last one fed.
      this.next = micros(s.cts, timescale) > this.outUs + 1 ? samples.length : this.next + 1;
      this.decoder.decode(
        new EncodedVideoChunk({
          type: s.is_sync ? "key" : "delta",
          timestamp: micros(s.cts, timescale),
          duration: micros(s.duration, timescale),
          data: s.data,
        }),
      );
    }
    if (this.next >= samples.length && !this.flushed) {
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
    for (const f of this.ready.splice(0)) f.close();
    if (this.decoder.state !== "closed") this.decoder.close();
  }
}

/**
 * Decoded frames as pictures a canvas draws cheaply. Drawn on a canvas as it
 * is, a decoded frame takes the slow conversion path (about 25 ms for a 720p
 * frame with no GPU, most of an export's time); copied out as RGBA it takes a
 * few. One canvas is reused, so a picture holds until the next `paint`.
 */
export class FramePainter {
  private canvas: OffscreenCanvas | null = null;
  private ctx: OffscreenCanvasRenderingContext2D | null = null;
  private pixels: ImageData | null = null;
  private copyRefused = false;

  /** The frame's picture, or the frame itself where the copy cannot stand in for it. */
  async paint(frame: VideoFrame): Promise<CanvasImageSource> {
    const rect = frame.visibleRect;
    // A frame whose display size is not its visible size is drawn stretched: that takes the frame itself.
    if (this.copyRefused || !rect || typeof OffscreenCanvas === "undefined" || frame.displayWidth !== rect.width || frame.displayHeight !== rect.height) {
      return frame;
    }
    const { width, height } = rect;
    if (!this.canvas || this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas = new OffscreenCanvas(width, height);
      this.ctx = this.canvas.getContext("2d");
      this.pixels = new ImageData(width, height);
    }
    if (!this.ctx || !this.pixels) return frame;
    try {
      await frame.copyTo(this.pixels.data, { format: "RGBA", colorSpace: "srgb" });
    } catch {
      // A browser without RGBA copies: the slow path for the rest of the run.
      this.copyRefused = true;
      return frame;
    }
    this.ctx.putImageData(this.pixels, 0, 0);
    return this.canvas;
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
