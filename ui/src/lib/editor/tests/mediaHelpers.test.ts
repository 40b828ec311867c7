// @vitest-environment node
import { describe, expect, it } from "vitest";
import { applyEditList, Mp4BoxError, presentationOffsetTicks, readMp4Timing, type EditListEntry } from "../mp4Timing";
import { aacDescription, aacFrequencyIndex, audioDecoderConfig, bufferToPeaks, contiguousFrame, placeBlock } from "../audioDecode";
import { filmstripTimes } from "../filmstrip";

// Minimal MP4 boxes: enough of the moov for the timing reader.
function box(type: string, ...parts: Uint8Array[]): Uint8Array {
  const size = 8 + parts.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(size);
  new DataView(out.buffer).setUint32(0, size);
  out.set([...type].map((c) => c.charCodeAt(0)), 4);
  let at = 8;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
function u32s(...values: number[]): Uint8Array {
  const out = new Uint8Array(values.length * 4);
  values.forEach((v, i) => new DataView(out.buffer).setInt32(i * 4, v));
  return out;
}
// version 0 headers: flags, creation, modification, then the field read.
const mvhd = (timescale: number) => box("mvhd", u32s(0, 0, 0, timescale, 0));
const tkhd = (id: number) => box("tkhd", u32s(0, 0, 0, id, 0));
const mdhd = (timescale: number) => box("mdhd", u32s(0, 0, 0, timescale, 0));
const elst = (edits: EditListEntry[]) =>
  box("elst", u32s(0, edits.length, ...edits.flatMap((e) => [e.segmentDuration, e.mediaTime, 0x10000])));
function trak(id: number, timescale: number, edits?: EditListEntry[]): Uint8Array {
  const parts = [tkhd(id), box("mdia", mdhd(timescale))];
  if (edits) parts.push(box("edts", elst(edits)));
  return box("trak", ...parts);
}
function mp4(movieTs: number, ...traks: Uint8Array[]): Uint8Array {
  return concat(box("ftyp", u32s(0)), box("moov", mvhd(movieTs), ...traks), box("mdat", new Uint8Array(16)));
}
function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

describe("presentation offset", () => {
  const cases: { name: string; movieTs: number; trackTs: number; edits?: EditListEntry[]; offset: number }[] = [
    { name: "no edit list", movieTs: 1000, trackTs: 48000, offset: 0 },
    { name: "empty edit of 0.5 s, then media_time 0", movieTs: 1000, trackTs: 48000, edits: [{ segmentDuration: 500, mediaTime: -1 }, { segmentDuration: 3000, mediaTime: 0 }], offset: 24000 },
    { name: "media_time 0.6 s", movieTs: 1000, trackTs: 48000, edits: [{ segmentDuration: 3000, mediaTime: 28800 }], offset: -28800 },
    { name: "AAC priming of 1024 frames", movieTs: 1000, trackTs: 48000, edits: [{ segmentDuration: 3000, mediaTime: 1024 }], offset: -1024 },
    { name: "only empty edits", movieTs: 1000, trackTs: 48000, edits: [{ segmentDuration: 500, mediaTime: -1 }], offset: 0 },
    { name: "later edits ignored", movieTs: 1000, trackTs: 90000, edits: [{ segmentDuration: 100, mediaTime: 900 }, { segmentDuration: 100, mediaTime: 0 }], offset: -900 },
    { name: "no movie timescale: the track's", movieTs: 0, trackTs: 90000, edits: [{ segmentDuration: 9000, mediaTime: -1 }, { segmentDuration: 1, mediaTime: 0 }], offset: 9000 },
  ];
  it.each(cases)("$name", ({ movieTs, trackTs, edits, offset }) => {
    const timing = readMp4Timing(mp4(movieTs, trak(1, 90000), trak(2, trackTs, edits)));
    expect(timing.tracks.map((t) => t.trackId)).toEqual([1, 2]);
    expect(presentationOffsetTicks(timing, 2)).toBe(offset);
    expect(presentationOffsetTicks(timing, 1)).toBe(0);
    const samples = [{ cts: 0, dts: 0 }, { cts: 1024, dts: 1024 }];
    applyEditList(timing, 2, samples);
    expect(samples).toEqual([{ cts: offset, dts: offset }, { cts: 1024 + offset, dts: 1024 + offset }]);
  });

  it("reads 64-bit edit lists and a file cut off in its media data", () => {
    const e = new Uint8Array(8 + 20);
    const v = new DataView(e.buffer);
    v.setUint32(0, 0x01000000);
    v.setUint32(4, 1);
    v.setBigUint64(8, 3000n);
    v.setBigInt64(16, 2048n);
    const t = box("trak", tkhd(3), box("mdia", mdhd(48000)), box("edts", box("elst", e)));
    const whole = mp4(1000, t);
    const timing = readMp4Timing(whole.subarray(0, whole.length - 10));
    expect(presentationOffsetTicks(timing, 3)).toBe(-2048);
  });

  it.each([
    { name: "no moov", bytes: box("ftyp", u32s(0)), text: 'no "moov" box' },
    { name: "moov cut off", bytes: mp4(1000, trak(1, 48000)).subarray(0, 40), text: 'truncated "moov" box' },
    { name: "elst claiming more entries than it holds", bytes: mp4(1000, box("trak", tkhd(1), box("edts", box("elst", u32s(0, 1000))))), text: 'truncated "elst" box' },
  ])("refuses a file with $name", ({ bytes, text }) => {
    expect(() => readMp4Timing(bytes)).toThrow(Mp4BoxError);
    expect(() => readMp4Timing(bytes)).toThrow(text);
  });
});

describe("AAC decoder description", () => {
  const hex = (b: Uint8Array) => [...b].map((x) => x.toString(16).padStart(2, "0")).join(" ");
  it.each([
    { rate: 48000, channels: 2, bytes: "11 90", index: 3 },
    { rate: 44100, channels: 2, bytes: "12 10", index: 4 },
    { rate: 44100, channels: 1, bytes: "12 08", index: 4 },
    { rate: 7350, channels: 2, bytes: "16 10", index: 12 },
    { rate: 96000, channels: 8, bytes: "10 40", index: 0 },
    { rate: 50000, channels: 2, bytes: "11 90", index: 3 },
  ])("$rate Hz, $channels ch → $bytes", ({ rate, channels, bytes, index }) => {
    expect(aacFrequencyIndex(rate)).toBe(index);
    expect(hex(aacDescription(rate, channels))).toBe(bytes);
  });
});

describe("placing decoded blocks", () => {
  const planes = (channels: number, frames: number) => Array.from({ length: channels }, () => new Float32Array(frames));
  const block = (...channels: number[][]) => channels.map((c) => Float32Array.from(c));
  it.each([
    { name: "inside", frame: 1, src: block([1, 2]), want: [[0, 1, 2, 0, 0]] },
    { name: "before frame 0 (priming edit): the early part is dropped", frame: -2, src: block([1, 2, 3, 4]), want: [[3, 4, 0, 0, 0]] },
    { name: "wholly before frame 0", frame: -4, src: block([1, 2, 3]), want: [[0, 0, 0, 0, 0]] },
    { name: "past the end: cut", frame: 3, src: block([1, 2, 3]), want: [[0, 0, 0, 1, 2]] },
    { name: "wholly past the end", frame: 9, src: block([1]), want: [[0, 0, 0, 0, 0]] },
    { name: "fewer channels: the last one repeats", frame: 0, src: block([5]), want: [[5, 0, 0, 0, 0], [5, 0, 0, 0, 0]] },
  ])("$name", ({ frame, src, want }) => {
    const out = planes(want.length, 5);
    expect(() => placeBlock(out, src, frame)).not.toThrow();
    expect(out.map((p) => [...p])).toEqual(want);
  });
});

describe("where decoded blocks go", () => {
  // Vorbis blocks of 1,024 frames at 48 kHz in a container counting
  // milliseconds: times rounded to 21 or 22 ms, 16 to 32 frames off.
  it("joins blocks whose rounded times lie within a millisecond, and follows real jumps", () => {
    const rate = 48000;
    const times = [0, 21, 43, 64, 85, 500, 521];
    let next: number | null = null;
    const placed: number[] = [];
    for (const ms of times) {
      const at = contiguousFrame(Math.round((ms / 1000) * rate), next, rate);
      placed.push(at);
      next = at + 1024;
    }
    expect(placed).toEqual([0, 1024, 2048, 3072, 4096, 24000, 25024]);
  });

  it("configures AAC-LC from rate and channels, any other codec from its container", () => {
    const description = Uint8Array.from([1, 2, 3]);
    expect(audioDecoderConfig({ sampleRate: 44100, channels: 1 })).toEqual({ codec: "mp4a.40.2", sampleRate: 44100, numberOfChannels: 1, description: aacDescription(44100, 1) });
    expect(audioDecoderConfig({ sampleRate: 48000, channels: 2, decoder: { codec: "vorbis", description } })).toEqual({ codec: "vorbis", sampleRate: 48000, numberOfChannels: 2, description });
    expect(audioDecoderConfig({ sampleRate: 44100, channels: 2, decoder: { codec: "pcm-s16" } })).toEqual({ codec: "pcm-s16", sampleRate: 44100, numberOfChannels: 2 });
  });
});

describe("peaks", () => {
  const buf = (...channels: number[][]) => ({
    length: channels[0]?.length ?? 0,
    numberOfChannels: channels.length,
    getChannelData: (c: number) => Float32Array.from(channels[c] ?? []),
  });
  it.each([
    { name: "largest absolute value over channels, normalised", src: buf([0.1, -0.4, 0.2, 0.1], [0, 0, -0.2, 0.8]), buckets: 2, want: [0.5, 1] },
    { name: "shorter than the buckets: one per frame, then zeros", src: buf([0.5, -1, 0.25]), buckets: 5, want: [0.5, 1, 0.25, 0, 0] },
    { name: "frames after the last full bucket are left out", src: buf([0.1, 0.2, 0.3, 0.4, 1]), buckets: 2, want: [0.5, 1] },
    { name: "silence stays zero", src: buf([0, 0, 0]), buckets: 3, want: [0, 0, 0] },
    { name: "empty", src: buf([]), buckets: 3, want: [0, 0, 0] },
  ])("$name", ({ src, buckets, want }) => {
    expect([...bufferToPeaks(src, buckets)].map((v) => Number(v.toFixed(5)))).toEqual(want);
  });
});

describe("filmstrip times", () => {
  it("samples the middle of each part, kept 50 ms inside the element", () => {
    expect(filmstripTimes(16, 16, 16)).toEqual([0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5, 12.5, 13.5, 14.5, 15.5]);
    expect(filmstripTimes(10, 2, 5)).toEqual([2.5, 4.95]);
    expect(filmstripTimes(1, 1, 0.01)).toEqual([0]);
    expect(filmstripTimes(4, 2, NaN)).toEqual([1, 3]);
  });
});
