// The export's sound when it cannot be copied: every source decoded once to
// float PCM, laid onto one master buffer by hand (the worker has no offline
// audio graph) and encoded to AAC.

import type { AudioCodecConfig } from "../editor/audioDecode";
import type { ExportAudio, ExportClip } from "./renderSpec";

export interface AudioTrackInput {
  /** The source it comes from, named when it cannot be decoded. */
  sourceId?: string;
  /** Times in the track timescale, edit list applied. */
  samples: { cts: number; duration: number; data: Uint8Array }[];
  timescale: number;
  rate: number;
  channels: number;
  description: Uint8Array;
  /** Absent for AAC-LC. */
  decoder?: AudioCodecConfig;
  durationSec: number;
}

/** One overlay's or audio clip's stretch of an extra track. */
export type AudioSegment = Omit<ExportAudio, "sourceId" | "trackIndex">;

export interface ExtraAudioTrack extends AudioTrackInput {
  segments: AudioSegment[];
}

export interface EncodedAudio {
  chunk: EncodedAudioChunk;
  metadata?: EncodedAudioChunkMetadata;
}

/** What the mix needs of an AudioEncoder (the platform's or our stand-in). */
export interface MixEncoder {
  configure(config: AudioEncoderConfig): void;
  encode(data: AudioData): void;
  readonly encodeQueueSize: number;
  flush(): Promise<void>;
  close(): void;
}

export interface MixCodecs {
  /** Decodes a track into `frames` frames of its own rate and channels. */
  decode(track: AudioTrackInput, frames: number): Promise<Float32Array[]>;
  createEncoder(output: (chunk: EncodedAudioChunk, metadata?: EncodedAudioChunkMetadata) => void, error: (e: Error) => void): MixEncoder;
  audioData(init: AudioDataInit): AudioData;
  /** Waits a little while the encoder's queue is long. */
  pause(): Promise<void>;
}

export interface ConcatAudioParams {
  /** The primary source's first audio track: the master's rate and channels. */
  primary: AudioTrackInput;
  /** Each magnetic clip's own audio, by source id; null for a source without sound. */
  clipAudio: Record<string, AudioTrackInput | null>;
  primarySourceId: string;
  clips: ExportClip[];
  outputDurationSec: number;
  muted: boolean;
  extraTracks: ExtraAudioTrack[];
  onChunk: (chunk: EncodedAudioChunk, metadata?: EncodedAudioChunkMetadata) => void;
  codecs: MixCodecs;
}

export const PACKET_FRAMES = 1024;
export const MIX_BITRATE = 160_000;
const QUEUE_LIMIT = 16;

export function gainOf(db: number): number {
  return db <= -60 ? 0 : 10 ** (db / 20);
}

function fadeGain(g: number, i: number, frames: number, fadeIn: number, fadeOut: number): number {
  let v = g;
  if (fadeIn > 0 && i < fadeIn) v = (v * i) / fadeIn;
  const toEnd = frames - i;
  if (fadeOut > 0 && toEnd < fadeOut) v = (v * toEnd) / fadeOut;
  return v;
}

/**
 * Adds one magnetic clip at output frame `at` and answers where the next one
 * starts. A clip always occupies floor(length × rate) frames, whatever its
 * source holds, so later clips never shift; missing sound is silence.
 */
export function layClip(master: Float32Array[], source: readonly Float32Array[] | null, clip: ExportClip, at: number, rate: number): number {
  const occupies = Math.max(0, Math.floor((clip.sourceOutSec - clip.sourceInSec) * rate));
  const g = gainOf(clip.audioGainDb);
  if (!source || source.length === 0 || g === 0) return at + occupies;
  const first = Math.max(0, Math.floor(clip.sourceInSec * rate));
  const frames = Math.max(0, Math.min(source[0]!.length - first, occupies));
  const fadeIn = Math.floor(clip.audioFadeInSec * rate);
  const fadeOut = Math.floor(clip.audioFadeOutSec * rate);
  for (let c = 0; c < master.length; c++) {
    const out = master[c]!;
    const src = source[Math.min(c, source.length - 1)]!;
    const n = Math.min(frames, out.length - at);
    for (let i = 0; i < n; i++) out[at + i]! += src[first + i]! * fadeGain(g, i, occupies, fadeIn, fadeOut);
  }
  return at + occupies;
}

/** Adds one segment of a track at its own rate, resampled linearly. */
export function laySegment(master: Float32Array[], source: readonly Float32Array[], sourceRate: number, seg: AudioSegment, rate: number): void {
  const g = gainOf(seg.gainDb);
  if (g <= 0 || source.length === 0) return;
  const start = Math.max(0, Math.floor(seg.timelineStartSec * rate));
  const length = Math.floor(Math.max(0, seg.sourceOutSec - seg.sourceInSec) * rate);
  const fadeIn = Math.floor(seg.fadeInSec * rate);
  const fadeOut = Math.floor(seg.fadeOutSec * rate);
  const ratio = sourceRate / rate;
  const from = seg.sourceInSec * sourceRate;
  for (let c = 0; c < master.length; c++) {
    const out = master[c]!;
    const s = source[Math.min(c, source.length - 1)]!;
    const n = Math.min(length, out.length - start);
    for (let i = 0; i < n; i++) {
      const p = from + i * ratio;
      const i0 = Math.floor(p);
      if (i0 >= s.length) break;
      const a = s[i0]!;
      const b = i0 + 1 < s.length ? s[i0 + 1]! : a;
      out[start + i]! += (a + (b - a) * (p - i0)) * fadeGain(g, i, length, fadeIn, fadeOut);
    }
  }
}

const decodeFrames = (t: AudioTrackInput) => Math.max(1, Math.ceil(t.durationSec * t.rate) + t.rate);

function prefixed(prefix: string, e: unknown): Error {
  const message = e instanceof Error ? e.message : String(e);
  return message.startsWith(prefix) ? new Error(message) : new Error(prefix + message);
}

/** Builds the master buffer of the whole output. */
export async function mixMaster(p: Omit<ConcatAudioParams, "onChunk">): Promise<Float32Array[]> {
  const rate = p.primary.rate;
  const outFrames = Math.ceil(p.outputDurationSec * rate);
  const master = Array.from({ length: p.primary.channels }, () => new Float32Array(Math.max(0, outFrames)));
  if (outFrames <= 0) return master;
  const decode = async (t: AudioTrackInput) => {
    try {
      return await p.codecs.decode(t, decodeFrames(t));
    } catch (e) {
      throw t.sourceId ? prefixed(`export decode: source ${t.sourceId} could not be read: `, e) : prefixed("audio decode: ", e);
    }
  };
  if (!p.muted) {
    // Each source decoded once; a clip reads its own source's sound.
    const decoded = new Map<string, Float32Array[] | null>();
    const audioOf = async (sourceId: string): Promise<Float32Array[] | null> => {
      if (decoded.has(sourceId)) return decoded.get(sourceId)!;
      const track = sourceId === p.primarySourceId ? p.primary : (p.clipAudio[sourceId] ?? null);
      // A track at another rate is resampled onto the master's.
      let planes = track && track.samples.length > 0 ? await decode(track) : null;
      if (planes && track && track.rate !== rate) planes = resample(planes, track.rate, rate);
      decoded.set(sourceId, planes);
      return planes;
    };
    let at = 0;
    for (const clip of p.clips) at = layClip(master, await audioOf(clip.sourceId), clip, at, rate);
  }
  for (const track of p.extraTracks) {
    if (track.samples.length === 0) continue;
    const planes = await decode(track);
    for (const seg of track.segments) laySegment(master, planes, track.rate, seg, rate);
  }
  return master;
}

function resample(planes: Float32Array[], from: number, to: number): Float32Array[] {
  const frames = Math.floor(((planes[0]?.length ?? 0) * to) / from);
  return planes.map((s) => {
    const out = new Float32Array(frames);
    const ratio = from / to;
    for (let i = 0; i < frames; i++) {
      const p = i * ratio;
      const i0 = Math.floor(p);
      const a = s[i0] ?? 0;
      const b = s[i0 + 1] ?? a;
      out[i] = a + (b - a) * (p - i0);
    }
    return out;
  });
}

/** Encodes the master in 1,024-frame packets, each sample clamped to ±1. */
export async function encodeMaster(master: Float32Array[], rate: number, p: Pick<ConcatAudioParams, "onChunk" | "codecs">): Promise<void> {
  const frames = master[0]?.length ?? 0;
  if (frames === 0) return;
  let failure: Error | null = null;
  const encoder = p.codecs.createEncoder(
    (chunk, metadata) => p.onChunk(chunk, metadata),
    (e) => (failure ??= prefixed("audio encode: ", e)),
  );
  try {
    encoder.configure({ codec: "mp4a.40.2", sampleRate: rate, numberOfChannels: master.length, bitrate: MIX_BITRATE });
    for (let first = 0; first < frames && !failure; first += PACKET_FRAMES) {
      const n = Math.min(PACKET_FRAMES, frames - first);
      const data = new Float32Array(n * master.length);
      master.forEach((plane, c) => {
        for (let i = 0; i < n; i++) data[c * n + i] = Math.min(1, Math.max(-1, plane[first + i]!));
      });
      encoder.encode(
        p.codecs.audioData({
          format: "f32-planar",
          sampleRate: rate,
          numberOfChannels: master.length,
          numberOfFrames: n,
          timestamp: Math.round((first / rate) * 1_000_000),
          data,
        }),
      );
      while (encoder.encodeQueueSize > QUEUE_LIMIT && !failure) await p.codecs.pause();
    }
    if (!failure) await encoder.flush();
  } catch (e) {
    failure ??= prefixed("audio encode: ", e);
  } finally {
    encoder.close();
  }
  if (failure) throw failure;
}

export async function mixAndEncodeAudio(p: ConcatAudioParams): Promise<void> {
  const master = await mixMaster(p);
  await encodeMaster(master, p.primary.rate, p);
}
