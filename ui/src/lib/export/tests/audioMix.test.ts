// @vitest-environment node
import { describe, expect, it } from "vitest";
import { encodeMaster, gainOf, mixMaster, type AudioTrackInput, type ConcatAudioParams, type ExtraAudioTrack, type MixCodecs } from "../audioMix";
import type { ExportClip } from "../renderSpec";

const RATE = 48000;
const pcm = new WeakMap<AudioTrackInput, Float32Array[]>();

// A track whose "decoded" sound is given planes: frame f of a ramp holds f.
function track(planes: Float32Array[], rate = RATE): AudioTrackInput {
  const t: AudioTrackInput = {
    samples: [{ cts: 0, duration: 1024, data: new Uint8Array(1) }],
    timescale: rate,
    rate,
    channels: planes.length,
    description: new Uint8Array(2),
    durationSec: (planes[0]?.length ?? 0) / rate,
  };
  pcm.set(t, planes);
  return t;
}
const ramp = (frames: number, scale = 1) => Float32Array.from({ length: frames }, (_, f) => f * scale);
const level = (frames: number, v: number) => new Float32Array(frames).fill(v);

interface Fed {
  timestamp: number;
  frames: number;
  data: Float32Array;
}
function fakeCodecs(fed: Fed[] = []): MixCodecs {
  return {
    decode: async (t, frames) => (pcm.get(t) ?? []).map((p) => {
      const out = new Float32Array(frames);
      out.set(p.subarray(0, frames));
      return out;
    }),
    createEncoder: () => ({
      configure: () => {},
      encode: (d) => {
        const init = d as unknown as { timestamp: number; numberOfFrames: number; data: Float32Array };
        fed.push({ timestamp: init.timestamp, frames: init.numberOfFrames, data: init.data });
      },
      encodeQueueSize: 0,
      flush: async () => {},
      close: () => {},
    }),
    audioData: (init) => init as unknown as AudioData,
    pause: async () => {},
  };
}

const clip = (sourceInSec: number, sourceOutSec: number, extra: Partial<ExportClip> = {}): ExportClip => ({
  sourceId: "src",
  sourceInSec,
  sourceOutSec,
  audioGainDb: 0,
  audioFadeInSec: 0,
  audioFadeOutSec: 0,
  ...extra,
});
const seg = (timelineStartSec: number, sourceOutSec: number, gainDb = 0) => ({ sourceInSec: 0, sourceOutSec, timelineStartSec, gainDb, fadeInSec: 0, fadeOutSec: 0 });

function params(p: Partial<ConcatAudioParams>): Omit<ConcatAudioParams, "onChunk"> {
  return {
    primary: track([ramp(10 * RATE)]),
    clipAudio: {},
    primarySourceId: "src",
    clips: [],
    outputDurationSec: 0,
    muted: false,
    extraTracks: [],
    codecs: fakeCodecs(),
    ...p,
  };
}

describe("mix", () => {
  it("lays [0, 2] and [5, 6] back to back: 144,000 frames in order", async () => {
    const [m] = await mixMaster(params({ clips: [clip(0, 2), clip(5, 6)], outputDurationSec: 3 }));
    expect(m!.length).toBe(144_000);
    expect([m![0], m![95_999], m![96_000], m![143_999]]).toEqual([0, 95_999, 240_000, 287_999]);
  });

  it("fades in from gain 0 to full over 48,000 frames; -60 dB and below is silence", async () => {
    const primary = track([level(4 * RATE, 1)]);
    const [m] = await mixMaster(params({ primary, clips: [clip(0, 2, { audioFadeInSec: 1 })], outputDurationSec: 2 }));
    expect([m![0], m![24_000], m![48_000], m![90_000]]).toEqual([0, 0.5, 1, 1]);
    expect([gainOf(-60), gainOf(-120), gainOf(0)]).toEqual([0, 0, 1]);
    expect(gainOf(-6)).toBeCloseTo(0.501, 3);
  });

  it("muted silences the recording but still plays music; a 44.1 kHz track at 3 s begins at frame 144,000", async () => {
    const music: ExtraAudioTrack = { ...track([level(44_100 * 2, 0.25)], 44_100), segments: [seg(3, 1)] };
    pcm.set(music, [level(44_100 * 2, 0.25)]);
    const [m] = await mixMaster(params({ primary: track([level(10 * RATE, 1)]), clips: [clip(0, 5)], outputDurationSec: 5, muted: true, extraTracks: [music] }));
    expect([m![0], m![143_999], m![144_000], m![191_999], m![192_000]]).toEqual([0, 0, 0.25, 0.25, 0]);
  });

  it("resamples linearly: a 24 kHz ramp lands as half steps", async () => {
    const t: ExtraAudioTrack = { ...track([ramp(24_000)], 24_000), segments: [seg(0, 0.5)] };
    pcm.set(t, [ramp(24_000)]);
    const [m] = await mixMaster(params({ primary: track([level(RATE, 0)]), outputDurationSec: 1, extraTracks: [t] }));
    expect(Array.from(m!.subarray(0, 5))).toEqual([0, 0.5, 1, 1.5, 2]);
  });

  it("an imported clip plays its own sound, one without sound is silent, and later clips never shift", async () => {
    const primary = track([level(10 * RATE, 0.1)]);
    const imported = track([level(2 * RATE, 0.5)]);
    const clips = [clip(0, 2), clip(0, 2, { sourceId: "imp" }), clip(0, 1, { sourceId: "mute" }), clip(5, 6)];
    const [m] = await mixMaster(params({ primary, clipAudio: { imp: imported, mute: null }, clips, outputDurationSec: 6 }));
    expect([m![RATE], m![3 * RATE], m![4.5 * RATE], m![5.5 * RATE]].map((v) => Number(v!.toFixed(4)))).toEqual([0.1, 0.5, 0, 0.1]);
    // The imported range reaches past its source's sound: still 2 s long.
    const past = await mixMaster(params({ primary, clipAudio: { imp: imported }, clips: [clip(1, 5, { sourceId: "imp" }), clip(0, 1)], outputDurationSec: 5 }));
    expect(Number(past[0]![4.5 * RATE]!.toFixed(4))).toBe(0.1);
  });

  it("stereo output from a mono extra reads its one channel in both", async () => {
    const t: ExtraAudioTrack = { ...track([level(RATE, 0.3)]), segments: [seg(0, 1)] };
    pcm.set(t, [level(RATE, 0.3)]);
    const m = await mixMaster(params({ primary: track([level(RATE, 0), level(RATE, 0)]), outputDurationSec: 1, extraTracks: [t] }));
    expect(m.map((p) => Number(p[100]!.toFixed(4)))).toEqual([0.3, 0.3]);
  });
});

describe("encoding the master", () => {
  it("feeds 1,024-frame planar packets stamped round(frame ÷ rate × 1e6), clamped to ±1", async () => {
    const fed: Fed[] = [];
    const master = [Float32Array.from({ length: 2100 }, (_, i) => (i === 5 ? 3 : i === 6 ? -2 : 0.5)), level(2100, -0.25)];
    await encodeMaster(master, 44_100, { onChunk: () => {}, codecs: fakeCodecs(fed) });
    expect(fed.map((f) => [f.timestamp, f.frames])).toEqual([[0, 1024], [23_220, 1024], [46_440, 52]]);
    expect(Array.from(fed[0]!.data.subarray(4, 7))).toEqual([0.5, 1, -1]);
    expect(fed[2]!.data[52]).toBe(-0.25);
  });

  it("an encoder error rejects the whole mix with its text", async () => {
    const codecs = fakeCodecs();
    codecs.createEncoder = (_out, error) => ({
      configure: () => error(new Error("refused")),
      encode: () => {},
      encodeQueueSize: 0,
      flush: async () => {},
      close: () => {},
    });
    await expect(encodeMaster([level(10, 0)], RATE, { onChunk: () => {}, codecs })).rejects.toThrow("audio encode: refused");
    const broken = fakeCodecs();
    broken.decode = async () => {
      throw new Error("bad data");
    };
    await expect(mixMaster(params({ clips: [clip(0, 1)], outputDurationSec: 1, codecs: broken }))).rejects.toThrow("audio decode: bad data");
    // A track that knows its source names it, so the page can say which file it was.
    const named = { ...track([level(RATE, 0.5)]), sourceId: "imp-7", segments: [{ sourceInSec: 0, sourceOutSec: 1, timelineStartSec: 0, gainDb: 0, fadeInSec: 0, fadeOutSec: 0 }] };
    await expect(mixMaster(params({ outputDurationSec: 1, muted: true, extraTracks: [named], codecs: broken }))).rejects.toThrow(/^export decode: source imp-7 could not be read: bad data$/);
  });
});
