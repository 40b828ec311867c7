// A stand-in for the platform's AAC AudioEncoder where the webview has none:
// the PCM goes to the native "encode_export_audio" command. The worker holds
// no bridge token, so it asks over a MessagePort and the page's side of the
// port calls the command.

import { invokeCommand } from "../backend/shell";
import type { MixEncoder } from "./audioMix";

export interface EncodeAnswer {
  /** base64 AudioSpecificConfig. */
  config: string;
  primingFrames: number;
  sampleRate: number;
  channels: number;
  units: { data: string; timestampUs: number; durationUs: number }[];
}

/** Planar f32 PCM (channel 0's frames first) to encoded units. */
export type EncodeRemote = (pcm: ArrayBuffer, rate: number, channels: number) => Promise<EncodeAnswer>;

export interface EncodeRequestMessage {
  kind: "encode-audio";
  id: number;
  pcm: ArrayBuffer;
  rate: number;
  channels: number;
}
export type EncodeReplyMessage = { kind: "encode-audio"; id: number; answer: EncodeAnswer } | { kind: "encode-audio"; id: number; error: string };

export function base64Bytes(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

type ChunkFactory = (init: EncodedAudioChunkInit) => EncodedAudioChunk;

/**
 * Gathers every AudioData and encodes it all on flush (the command takes the
 * whole stream at once). Unit k is stamped (k × 1024 − priming) ÷ rate after
 * the first input's time, so the priming unit lies before 0 and the muxer's
 * edit list trims it: PCM frame f plays at f ÷ rate.
 */
export class StandInAudioEncoder implements MixEncoder {
  readonly encodeQueueSize = 0;
  private planes: Float32Array[][] = [];
  private frames = 0;
  private start: number | null = null;
  private config: AudioEncoderConfig | null = null;
  private closed = false;

  constructor(
    private readonly output: (chunk: EncodedAudioChunk, metadata?: EncodedAudioChunkMetadata) => void,
    private readonly error: (e: Error) => void,
    private readonly remote: EncodeRemote,
    private readonly makeChunk: ChunkFactory = (init) => new EncodedAudioChunk(init),
  ) {}

  configure(config: AudioEncoderConfig): void {
    this.config = config;
    this.planes = Array.from({ length: config.numberOfChannels }, () => []);
  }

  encode(data: AudioData): void {
    try {
      if (!this.config || this.closed) throw new Error("audio encode: the encoder is not configured");
      this.start ??= data.timestamp;
      for (let c = 0; c < this.planes.length; c++) {
        const plane = new Float32Array(data.numberOfFrames);
        data.copyTo(plane, { planeIndex: Math.min(c, data.numberOfChannels - 1), format: "f32-planar" });
        this.planes[c]!.push(plane);
      }
      this.frames += data.numberOfFrames;
    } finally {
      data.close();
    }
  }

  async flush(): Promise<void> {
    const config = this.config;
    if (!config || this.closed || this.frames === 0) return;
    const channels = config.numberOfChannels;
    const pcm = new Float32Array(this.frames * channels);
    this.planes.forEach((parts, c) => {
      let at = c * this.frames;
      for (const p of parts) {
        pcm.set(p, at);
        at += p.length;
      }
    });
    this.planes = this.planes.map(() => []);
    let answer: EncodeAnswer;
    try {
      answer = await this.remote(pcm.buffer, config.sampleRate, channels);
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e);
      const error = new Error(message.startsWith("audio encode: ") ? message : `audio encode: ${message}`);
      this.error(error);
      throw error;
    }
    if (this.closed) return;
    const rate = answer.sampleRate;
    const base = this.start ?? 0;
    const description = base64Bytes(answer.config);
    answer.units.forEach((u, k) => {
      const first = k * 1024 - answer.primingFrames;
      const chunk = this.makeChunk({
        type: "key",
        timestamp: base + Math.round((first / rate) * 1_000_000),
        duration: u.durationUs,
        data: base64Bytes(u.data),
      });
      this.output(
        chunk,
        k === 0 ? { decoderConfig: { codec: "mp4a.40.2", sampleRate: rate, numberOfChannels: answer.channels, description } } : undefined,
      );
    });
  }

  close(): void {
    this.closed = true;
    this.planes = [];
  }
}

/** The worker's side: each encode is one request over the port. */
export function remoteOverPort(port: MessagePort): EncodeRemote {
  let next = 0;
  const waiting = new Map<number, { resolve: (a: EncodeAnswer) => void; reject: (e: Error) => void }>();
  port.onmessage = (e: MessageEvent<EncodeReplyMessage>) => {
    const w = waiting.get(e.data.id);
    if (!w) return;
    waiting.delete(e.data.id);
    if ("error" in e.data) w.reject(new Error(e.data.error));
    else w.resolve(e.data.answer);
  };
  return (pcm, rate, channels) =>
    new Promise((resolve, reject) => {
      const id = next++;
      waiting.set(id, { resolve, reject });
      const message: EncodeRequestMessage = { kind: "encode-audio", id, pcm, rate, channels };
      port.postMessage(message, [pcm]);
    });
}

/** The page's side: forwards each request to the command and posts the answer back. */
export function serveEncodesOnPort(port: MessagePort, remote: EncodeRemote): () => void {
  let open = true;
  port.onmessage = async (e: MessageEvent<EncodeRequestMessage>) => {
    const { id, pcm, rate, channels } = e.data;
    let reply: EncodeReplyMessage;
    try {
      reply = { kind: "encode-audio", id, answer: await remote(pcm, rate, channels) };
    } catch (err) {
      reply = { kind: "encode-audio", id, error: err instanceof Error ? err.message : String(err) };
    }
    // An answer arriving after a cancel is dropped.
    if (open) port.postMessage(reply);
  };
  return () => {
    open = false;
    port.onmessage = null;
    port.close();
  };
}

/**
 * The page's remote: the native command, the PCM as the raw body. A Blob, since
 * the browser uploads one several times faster than the same bytes in an array.
 */
export const bridgeEncodeRemote: EncodeRemote = (pcm, rate, channels) =>
  invokeCommand<EncodeAnswer>("encode_export_audio", {
    body: new Blob([pcm]),
    headers: { "x-sample-rate": String(rate), "x-channels": String(channels) },
  });
