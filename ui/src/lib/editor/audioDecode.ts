// Decodes chosen audio tracks of an MP4 file. The recorder keeps its per-source
// stems as extra AAC tracks after the mix, which the webview's own audio
// decoding never reaches, so the file is demuxed here and fed to AudioDecoder.

import { ALL_FORMATS, BufferSource, EncodedPacketSink, Input, type InputAudioTrack, type InputTrack } from "mediabunny";
import { applyEditList, presentationOffsetTicks, readMp4Timing, type Mp4Timing } from "./mp4Timing";

export type WaveformPeaks = Float32Array;

/** The MPEG-4 audio sampling-frequency table, index 0 first. */
export const AAC_SAMPLE_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350] as const;

export function aacFrequencyIndex(rate: number): number {
  const i = AAC_SAMPLE_RATES.indexOf(rate as (typeof AAC_SAMPLE_RATES)[number]);
  return i < 0 ? 3 : i;
}

/** The 2-byte AAC-LC AudioSpecificConfig. */
export function aacDescription(rate: number, channels: number): Uint8Array {
  const index = aacFrequencyIndex(rate);
  return new Uint8Array([(2 << 3) | (index >> 1), ((index & 1) << 7) | ((channels & 0x0f) << 3)]);
}

/**
 * Copies a decoded block into the planes from `frame` onward. The part before
 * frame 0 (a priming or pre-roll edit moves the first samples before the
 * presentation start) is dropped and the part past the end is cut. Planes the
 * block lacks repeat its last channel.
 */
export function placeBlock(planes: Float32Array[], block: readonly Float32Array[], frame: number): void {
  if (block.length === 0 || planes.length === 0) return;
  const skip = frame < 0 ? -frame : 0;
  const at = frame + skip;
  for (let c = 0; c < planes.length; c++) {
    const plane = planes[c]!;
    const src = block[Math.min(c, block.length - 1)]!;
    if (at >= plane.length || skip >= src.length) continue;
    const n = Math.min(src.length - skip, plane.length - at);
    plane.set(src.subarray(skip, skip + n), at);
  }
}

export interface PeakSource {
  length: number;
  numberOfChannels: number;
  getChannelData(channel: number): Float32Array;
}

export function bufferToPeaks(buffer: PeakSource, buckets: number): WaveformPeaks {
  const peaks = new Float32Array(Math.max(0, Math.floor(buckets)));
  const length = buffer.length;
  if (length === 0 || peaks.length === 0) return peaks;
  const per = Math.max(1, Math.floor(length / peaks.length));
  const channels = Array.from({ length: buffer.numberOfChannels }, (_, c) => buffer.getChannelData(c));
  let top = 0;
  for (let b = 0; b < peaks.length; b++) {
    const start = b * per;
    if (start >= length) break;
    const end = Math.min(length, start + per);
    let peak = 0;
    for (const data of channels) {
      for (let i = start; i < end; i++) {
        const v = Math.abs(data[i]!);
        if (v > peak) peak = v;
      }
    }
    peaks[b] = peak;
    if (peak > top) top = peak;
  }
  if (top > 0) for (let b = 0; b < peaks.length; b++) peaks[b]! /= top;
  return peaks;
}

export interface TrackSample {
  cts: number;
  dts: number;
  duration: number;
  is_sync: boolean;
  data: Uint8Array;
}

/** A track's decoder setup where it is not the AAC-LC the recorder writes. */
export interface AudioCodecConfig {
  codec: string;
  description?: Uint8Array;
}

export interface DemuxedAudioTrack {
  trackId: number;
  timescale: number;
  sampleRate: number;
  channels: number;
  durationSeconds: number;
  /** Media-time samples: the edit list is not yet applied. */
  samples: TrackSample[];
  /** Absent for AAC-LC, whose description follows from rate and channels. */
  decoder?: AudioCodecConfig;
}

export function audioDecoderConfig(track: Pick<DemuxedAudioTrack, "sampleRate" | "channels" | "decoder">): AudioDecoderConfig {
  const { sampleRate, channels: numberOfChannels, decoder } = track;
  if (!decoder) return { codec: "mp4a.40.2", sampleRate, numberOfChannels, description: aacDescription(sampleRate, numberOfChannels) };
  const config: AudioDecoderConfig = { codec: decoder.codec, sampleRate, numberOfChannels };
  if (decoder.description) config.description = decoder.description;
  return config;
}

/** Reads the file's audio tracks at the given indices (demuxer order), in presentation time. */
export async function demuxAudioTracks(bytes: ArrayBuffer, indices: readonly number[]): Promise<Map<number, DemuxedAudioTrack>> {
  const out = new Map<number, DemuxedAudioTrack>();
  const timing: Mp4Timing = readMp4Timing(bytes);
  const input = new Input({ source: new BufferSource(bytes), formats: ALL_FORMATS });
  try {
    const tracks: InputAudioTrack[] = await input.getAudioTracks();
    for (const index of new Set(indices)) {
      const track = tracks[index];
      if (!track) continue;
      out.set(index, {
        trackId: track.id,
        timescale: track.timeResolution,
        sampleRate: track.sampleRate || 48000,
        channels: track.numberOfChannels || 2,
        durationSeconds: await track.computeDuration(),
        samples: await trackSamples(track, timing),
      });
    }
  } finally {
    input.dispose();
  }
  return out;
}

/**
 * A track's samples in presentation time. The demuxer already presents
 * packets through the edit list; the times are moved back to media time so
 * that `applyEditList` applies it exactly once.
 */
export async function trackSamples(track: InputTrack, timing: Mp4Timing): Promise<TrackSample[]> {
  const timescale = track.timeResolution;
  const offset = presentationOffsetTicks(timing, track.id);
  const samples: TrackSample[] = [];
  for await (const p of new EncodedPacketSink(track).packets()) {
    const cts = Math.round(p.timestamp * timescale) - offset;
    samples.push({ cts, dts: cts, duration: Math.round(p.duration * timescale), is_sync: p.type === "key", data: p.data });
  }
  return applyEditList(timing, track.id, samples);
}

const DECODE_QUEUE_LIMIT = 16;
const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const micros = (ticks: number, timescale: number) => Math.round((ticks * 1_000_000) / timescale);

/**
 * Where a decoded block goes: right after the previous one when its own time
 * is within a millisecond of that. Containers that count in milliseconds
 * round every packet's time, and blocks placed by those times would leave
 * gaps or overlaps of a few samples, heard as crackle.
 */
export function contiguousFrame(at: number, next: number | null, rate: number): number {
  return next !== null && Math.abs(at - next) <= rate / 1000 ? next : at;
}

/** Decodes one demuxed track (its edit list applied) into per-channel planes. */
export async function decodeTrackPlanes(
  track: DemuxedAudioTrack,
  frames = Math.max(1, Math.ceil(track.durationSeconds * track.sampleRate) + track.sampleRate),
): Promise<Float32Array<ArrayBuffer>[]> {
  const { sampleRate: rate, channels } = track;
  const planes = Array.from({ length: channels }, () => new Float32Array(frames));
  let failure: Error | null = null;
  let next: number | null = null;
  const decoder = new AudioDecoder({
    output: (data) => {
      try {
        const block = Array.from({ length: data.numberOfChannels }, (_, c) => {
          const plane = new Float32Array(data.numberOfFrames);
          data.copyTo(plane, { planeIndex: c, format: "f32-planar" });
          return plane;
        });
        const at = contiguousFrame(Math.round((data.timestamp / 1_000_000) * rate), next, rate);
        next = at + data.numberOfFrames;
        placeBlock(planes, block, at);
      } catch (e) {
        failure ??= e instanceof Error ? e : new Error(String(e));
      } finally {
        data.close();
      }
    },
    error: (e) => {
      failure ??= e;
    },
  });
  try {
    decoder.configure(audioDecoderConfig(track));
    for (const s of track.samples) {
      while (decoder.decodeQueueSize > DECODE_QUEUE_LIMIT && !failure) await pause(2);
      if (failure) break;
      decoder.decode(
        new EncodedAudioChunk({
          type: "key",
          timestamp: micros(s.cts, track.timescale),
          duration: micros(s.duration, track.timescale),
          data: s.data,
        }),
      );
    }
    if (!failure) await decoder.flush();
  } catch (e) {
    failure ??= e instanceof Error ? e : new Error(String(e));
  } finally {
    if (decoder.state !== "closed") decoder.close();
  }
  if (failure) throw failure;
  return planes;
}

/** Map from requested audio-track index to its decoded buffer. */
export async function decodeAudioTracksToBuffers(url: string, indices: readonly number[], ctx: BaseAudioContext): Promise<Map<number, AudioBuffer>> {
  const out = new Map<number, AudioBuffer>();
  if (indices.length === 0) return out;
  const res = await fetch(url);
  if (!res.ok) return out;
  const tracks = await demuxAudioTracks(await res.arrayBuffer(), indices);
  for (const [index, track] of tracks) {
    if (track.samples.length === 0) continue;
    const planes = await decodeTrackPlanes(track);
    const buffer = ctx.createBuffer(planes.length, planes[0]!.length, track.sampleRate);
    planes.forEach((p, c) => buffer.copyToChannel(p, c));
    out.set(index, buffer);
  }
  return out;
}
