// One pass over each export source: its first video track and the audio
// tracks the export needs, every sample in presentation time (edit list
// applied once). Anything the demuxer cannot read fails at once, naming the
// source, so an export never waits on a file it cannot open.

import { BufferSource, Input, MP4, type InputAudioTrack } from "mediabunny";
import { readMp4Timing, type Mp4Timing } from "../editor/mp4Timing";
import { trackSamples, type DemuxedAudioTrack, type TrackSample } from "../editor/audioDecode";

export interface DemuxedVideo {
  trackId: number;
  codec: string;
  codedWidth: number;
  codedHeight: number;
  displayWidth: number;
  displayHeight: number;
  timescale: number;
  durationSeconds: number;
  /** The configuration record (avcC, hvcC, ...) without its box header; null when the track has none. */
  description: Uint8Array | null;
  /** Decode order, presentation times. */
  samples: TrackSample[];
}

export type DemuxedAudio = DemuxedAudioTrack;

export interface DemuxedSource {
  video: DemuxedVideo | null;
  /** Index 0 is the first audio track; the primary keeps every track, others only the first. */
  audio: DemuxedAudio[];
}

export class ExportDemuxError extends Error {}

async function audioOf(track: InputAudioTrack, timing: Mp4Timing): Promise<DemuxedAudio> {
  return {
    trackId: track.id,
    timescale: track.timeResolution,
    sampleRate: track.sampleRate,
    channels: track.numberOfChannels,
    durationSeconds: await track.computeDuration(),
    samples: await trackSamples(track, timing),
  };
}

export async function demuxSource(id: string, bytes: ArrayBuffer, allAudio: boolean): Promise<DemuxedSource> {
  const input = new Input({ source: new BufferSource(bytes), formats: [MP4] });
  try {
    const timing = readMp4Timing(bytes);
    const [first] = await input.getVideoTracks();
    let video: DemuxedVideo | null = null;
    if (first) {
      const config = await first.getDecoderConfig();
      const description = config?.description ? bytesOf(config.description) : null;
      video = {
        trackId: first.id,
        codec: config?.codec ?? (await first.getCodecParameterString()) ?? String(first.codec),
        codedWidth: first.codedWidth,
        codedHeight: first.codedHeight,
        displayWidth: first.displayWidth,
        displayHeight: first.displayHeight,
        timescale: first.timeResolution,
        durationSeconds: await first.computeDuration(),
        description,
        samples: await trackSamples(first, timing),
      };
    }
    const tracks = await input.getAudioTracks();
    const audio: DemuxedAudio[] = [];
    for (const t of allAudio ? tracks : tracks.slice(0, 1)) audio.push(await audioOf(t, timing));
    return { video, audio };
  } catch (e) {
    const text = e instanceof Error ? e.message : String(e);
    throw new ExportDemuxError(`export demux: source ${id} could not be read: ${text}`);
  } finally {
    input.dispose();
  }
}

function bytesOf(source: AllowSharedBufferSource): Uint8Array {
  // SharedArrayBuffer exists only in isolated contexts.
  if (ArrayBuffer.isView(source)) return new Uint8Array(source.buffer, source.byteOffset, source.byteLength);
  return new Uint8Array(source);
}
