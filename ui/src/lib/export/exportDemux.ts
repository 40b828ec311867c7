// One pass over each export source: its first video track and the audio
// tracks the export needs, every sample in presentation time (edit list
// applied once). Anything the demuxer cannot read, or the webview cannot
// decode, fails at once, naming the source, so an export never waits on a
// file it cannot open.

import { ADTS, BufferSource, Input, MATROSKA, MP3, MP4, OGG, QTFF, WAVE, WEBM, type InputAudioTrack } from "mediabunny";
import { readMp4Timing, type Mp4Timing } from "../editor/mp4Timing";
import { audioDecoderConfig, trackSamples, type AudioCodecConfig, type DemuxedAudioTrack, type TrackSample } from "../editor/audioDecode";

/** The containers of every type the editor imports. */
const FORMATS = [MP4, QTFF, MATROSKA, WEBM, OGG, WAVE, MP3, ADTS];
/** Outside the ISO family the demuxer's times are presentation times already. */
const NO_EDITS: Mp4Timing = { movieTimescale: 0, tracks: [] };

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

async function decoderOf(track: InputAudioTrack): Promise<AudioCodecConfig | undefined> {
  // AAC keeps the description the mix has always built from rate and channels.
  if (track.codec === "aac") return undefined;
  const config = await track.getDecoderConfig();
  if (!config) throw new Error(`no decoder configuration for its ${track.codec ?? "unknown"} audio`);
  return config.description ? { codec: config.codec, description: bytesOf(config.description) } : { codec: config.codec };
}

async function audioOf(track: InputAudioTrack, timing: Mp4Timing): Promise<DemuxedAudio> {
  const audio: DemuxedAudio = {
    trackId: track.id,
    timescale: track.timeResolution,
    sampleRate: track.sampleRate,
    channels: track.numberOfChannels,
    durationSeconds: await track.computeDuration(),
    samples: [],
  };
  const decoder = await decoderOf(track);
  if (decoder) audio.decoder = decoder;
  const config = audioDecoderConfig(audio);
  if (!(await audioDecodable(config))) throw new Error(`its audio codec (${config.codec}) can't be decoded here`);
  audio.samples = await trackSamples(track, timing);
  return audio;
}

async function audioDecodable(config: AudioDecoderConfig): Promise<boolean> {
  try {
    return !!(await AudioDecoder.isConfigSupported(config)).supported;
  } catch {
    return false;
  }
}

/**
 * The primary keeps every audio track, and its video codec is checked where
 * its decoder is chosen, which says so of "this clip"; any other source's
 * codecs are checked here, so the failure names that source.
 */
export async function demuxSource(id: string, bytes: ArrayBuffer, primary: boolean): Promise<DemuxedSource> {
  const input = new Input({ source: new BufferSource(bytes), formats: FORMATS });
  try {
    const format = await input.getFormat();
    const timing = format === MP4 || format === QTFF ? readMp4Timing(bytes) : NO_EDITS;
    const [first] = await input.getVideoTracks();
    let video: DemuxedVideo | null = null;
    if (first) {
      if (!primary && !(await first.canDecode())) throw new Error(`its video codec (${first.codec ?? "unknown"}) can't be decoded here`);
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
    for (const t of primary ? tracks : tracks.slice(0, 1)) audio.push(await audioOf(t, timing));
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
