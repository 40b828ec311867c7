// An export's output cut into parts that are rendered and encoded at once,
// one encoder each: a software H.264 encoder keeps only two or three cores
// busy, so one alone leaves most of a machine idle. Cuts fall on the output's
// key frames, so the parts join into the stream one encoder would have made
// of the same frames, key frame for key frame.

import type { DemuxedVideo } from "./exportDemux";
import { syncStart } from "./frameStream";
import type { ExportClip } from "./renderSpec";

type Samples = Pick<DemuxedVideo, "samples" | "timescale">;
type Track = Samples & Pick<DemuxedVideo, "codec" | "description">;

const micros = (ticks: number, timescale: number) => Math.round((ticks * 1_000_000) / timescale);

/** A part of the output: frames `first` to `end` (exclusive), whose output
 * times lie in [fromUs, toUs). The bounds sit half a microsecond before a
 * frame's time, so every frame falls in exactly one part. */
export interface OutputPart {
  first: number;
  end: number;
  fromUs: number;
  toUs: number;
}

/** The frames an export makes: each one's output time, and the source sample it shows (none in the black tail). */
export interface OutputFrames {
  times: number[];
  origins: ({ video: Track; sample: number } | null)[];
}

/**
 * The output time of every frame the export makes, in order: each clip's
 * samples inside [in − 1 µs, out − 1 µs) placed at the clip's output time,
 * then the black tail every frame's length to the duration. A clip without
 * video gives none but still takes its length.
 */
export function outputFrames(clips: readonly ExportClip[], videoOf: (sourceId: string) => Track | undefined, fps: number, videoTotal: number, duration: number): OutputFrames {
  const frames: OutputFrames = { times: [], origins: [] };
  let baseSec = 0;
  for (const clip of clips) {
    const video = videoOf(clip.sourceId);
    if (video) {
      const inUs = Math.round(clip.sourceInSec * 1_000_000);
      const outUs = Math.round(clip.sourceOutSec * 1_000_000);
      const toOutput = baseSec * 1_000_000 - inUs;
      const kept = video.samples.map((s, sample) => ({ t: micros(s.cts, video.timescale), sample })).filter(({ t }) => t >= inUs - 1 && t < outUs - 1);
      for (const { t, sample } of kept.sort((a, b) => a.t - b.t)) {
        frames.times.push(toOutput + t);
        frames.origins.push({ video, sample });
      }
    }
    baseSec += Math.max(0, clip.sourceOutSec - clip.sourceInSec);
  }
  const frameUs = Math.round(1_000_000 / fps);
  const endUs = Math.round(videoTotal * 1_000_000);
  const durationUs = duration * 1_000_000;
  if (durationUs > endUs + 1) {
    for (let t = endUs; t < durationUs; t += frameUs) {
      frames.times.push(t);
      frames.origins.push(null);
    }
  }
  return frames;
}

/** How many parts a machine with `cores` cores renders at once: each takes
 * an encoder of two or three cores and a decoder of about two. */
export function partsFor(cores: number): number {
  return Math.max(1, Math.min(3, Math.floor(cores / 4)));
}

/**
 * How many samples a decoder started for a part opening at `frame` decodes
 * before that frame's picture: those from the last sync sample at or before
 * it, less the H.264 pictures nothing refers to, which are left undecoded.
 */
export function leadIn(frames: OutputFrames, frame: number, nonReference: (video: Track, sample: number) => boolean): number {
  const origin = frames.origins[frame];
  if (!origin) return 0;
  const { video, sample } = origin;
  const atUs = micros(video.samples[sample]!.cts, video.timescale);
  let lead = 0;
  for (let i = syncStart(video, atUs); i < sample; i++) {
    if (micros(video.samples[i]!.cts, video.timescale) >= atUs - 1 || !nonReference(video, i)) lead++;
  }
  return lead;
}

// A decoded frame costs about half what it costs to encode one; starting a
// decoder and an encoder, about what ten frames do.
const DECODE_SHARE = 0.5;
const PART_START = 10;

/**
 * The output cut into at most `parts` parts, each cut on a key frame (a
 * multiple of `keyEvery` frames) and at least one key interval long, so that
 * the longest part takes the least time: a part costs its frames plus what
 * its decoder reads before its first one (`lead`), which is large where the
 * source has few sync samples.
 */
export function splitOutput(times: readonly number[], keyEvery: number, parts: number, lead: (frame: number) => number = () => 0): OutputPart[] {
  const frames = times.length;
  const cuts = [0];
  for (let c = keyEvery; c + keyEvery <= frames; c += keyEvery) cuts.push(c);
  const leads = cuts.map((c) => (c === 0 ? 0 : lead(c)));
  const ends = [...cuts.slice(1), frames];
  // best[p][k]: the least cost of the longest part when frames up to cut k's end make p + 1 parts, with the cut before the last.
  const cost = (from: number, to: number) => PART_START + leads[from]! * DECODE_SHARE + (ends[to]! - cuts[from]!);
  const count = Math.max(1, Math.min(parts, cuts.length));
  const best: number[][] = [ends.map((_, k) => cost(0, k))];
  const before: number[][] = [ends.map(() => -1)];
  for (let p = 1; p < count; p++) {
    best.push(ends.map(() => Infinity));
    before.push(ends.map(() => -1));
    for (let k = p; k < ends.length; k++) {
      for (let j = p; j <= k; j++) {
        const worst = Math.max(best[p - 1]![j - 1]!, cost(j, k));
        if (worst < best[p]![k]!) {
          best[p]![k] = worst;
          before[p]![k] = j;
        }
      }
    }
  }
  let p = 0;
  for (let q = 1; q < count; q++) if (best[q]![ends.length - 1]! < best[p]![ends.length - 1]!) p = q;
  const starts: number[] = [];
  for (let k = ends.length - 1; p >= 0; p--) {
    const j = p === 0 ? 0 : before[p]![k]!;
    starts.unshift(cuts[j]!);
    k = j - 1;
  }
  return starts.map((first, m) => {
    const end = starts[m + 1] ?? frames;
    return {
      first,
      end,
      fromUs: m === 0 ? -Infinity : times[first]! - 0.5,
      toUs: end < frames ? times[end]! - 0.5 : Infinity,
    };
  });
}

export const inPart = (part: OutputPart, outUs: number) => outUs >= part.fromUs && outUs < part.toUs;

/**
 * Where an overlay's frames are first read for a part whose first overlay
 * frame wants source time `wantedUs`: the last frame at or before it inside
 * the overlay's range (its in-point when there is none), the frame the
 * overlay would be showing had it been read from its in-point.
 */
export function overlayReadFrom(video: Samples, inUs: number, wantedUs: number): number {
  let from = inUs;
  for (const s of video.samples) {
    const t = micros(s.cts, video.timescale);
    if (t >= inUs - 1 && t <= wantedUs && t > from) from = t;
  }
  return from;
}
