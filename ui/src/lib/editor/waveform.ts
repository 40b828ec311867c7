// Peaks for the timeline's audio lanes. Failures give null: a lane without a
// waveform still plays.

import { bufferToPeaks, decodeAudioTracksToBuffers, type WaveformPeaks } from "./audioDecode";

/** Peaks of the file's first (default) audio track, or null. */
export async function loadWaveformPeaks(url: string, buckets = 800): Promise<WaveformPeaks | null> {
  let ctx: AudioContext | null = null;
  try {
    const res = await fetch(url);
    if (!res.ok) return null;
    const bytes = await res.arrayBuffer();
    ctx = new AudioContext();
    const buffer = await ctx.decodeAudioData(bytes);
    return buffer.length === 0 ? null : bufferToPeaks(buffer, buckets);
  } catch {
    return null;
  } finally {
    void ctx?.close().catch(() => {});
  }
}

/** Peaks of the given audio track (0 is the mix, then the stems), or null. */
export async function loadTrackWaveformPeaks(url: string, trackIndex: number, buckets = 800): Promise<WaveformPeaks | null> {
  let ctx: OfflineAudioContext | null = null;
  try {
    // The context only builds the buffer; nothing is rendered.
    ctx = new OfflineAudioContext(1, 1, 48000);
    const buffer = (await decodeAudioTracksToBuffers(url, [trackIndex], ctx)).get(trackIndex);
    return !buffer || buffer.length === 0 ? null : bufferToPeaks(buffer, buckets);
  } catch {
    return null;
  }
}
