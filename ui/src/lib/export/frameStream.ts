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
 * An overlay's picture for each output time: the last frame at or before the
 * wanted source time (the first one when none is), scaled to its box. Only
 * the current frame and the one after it are held.
 */
export class OverlayFrames {
  private current: { time: number; bitmap: ImageBitmap } | null = null;

  constructor(
    private readonly stream: FrameStream,
    readonly width: number,
    readonly height: number,
  ) {}

  private async keep(frame: VideoFrame): Promise<void> {
    try {
      const bitmap = await createImageBitmap(frame, { resizeWidth: this.width, resizeHeight: this.height, resizeQuality: "medium" });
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
