// @vitest-environment node
import { describe, expect, it } from "vitest";
import { OrderedPackets } from "../exportPipeline";
import { inPart, leadIn, outputFrames, overlayReadFrom, partsFor, splitOutput } from "../outputParts";
import type { ExportClip } from "../renderSpec";
import type { EncodedPacket } from "mediabunny";

// 30 fps in a 30,000 timescale: sample n is shown at n × 33,333 µs.
const TICKS = 1000;
const sample = (n: number, is_sync = n === 0) => ({ cts: n * TICKS, dts: n * TICKS, duration: TICKS, is_sync, data: new Uint8Array() });
const track = (count: number, syncEvery = count) => ({
  codec: "avc1.64001f",
  description: null,
  timescale: 30_000,
  samples: Array.from({ length: count }, (_, n) => sample(n, n % syncEvery === 0)),
});
const clip = (sourceId: string, inSec: number, outSec: number): ExportClip => ({ sourceId, sourceInSec: inSec, sourceOutSec: outSec, audioGainDb: 0, audioFadeInSec: 0, audioFadeOutSec: 0 });
const us = (n: number) => Math.round((n * TICKS * 1_000_000) / 30_000);

describe("the frames an export makes", () => {
  it("each clip's frames at its place, a missing source's length kept, then the black tail", () => {
    const videos: Record<string, ReturnType<typeof track>> = { a: track(90) };
    const frames = outputFrames([clip("a", 1, 2), clip("gone", 0, 1), clip("a", 0, 0.5)], (id) => videos[id], 30, 2.5, 3);
    // Second 1 to 2 of "a" (frames 30..59), then a second with nothing, then frames 0..14 at 2 s, then black every 33,333 µs to 3 s.
    const clipA = Array.from({ length: 30 }, (_, n) => us(30 + n) - 1_000_000);
    const clipB = Array.from({ length: 15 }, (_, n) => 2_000_000 + us(n));
    const tail = Array.from({ length: 16 }, (_, n) => 2_500_000 + n * 33_333);
    expect(frames.times).toEqual([...clipA, ...clipB, ...tail]);
    expect(frames.origins.slice(0, 2).map((o) => o?.sample)).toEqual([30, 31]);
    expect(frames.origins.at(-1)).toBeNull();
  });
});

describe("cutting the output into parts", () => {
  const times = (count: number) => Array.from({ length: count }, (_, n) => us(n));
  const ranges = (parts: { first: number; end: number }[]) => parts.map((p) => [p.first, p.end]);

  it.each([
    ["dense sync samples: parts as even as key frames let them be", 300, 3, () => 0, [[0, 60], [60, 180], [180, 300]]],
    ["two parts", 300, 2, () => 0, [[0, 120], [120, 300]]],
    ["one key interval: one part", 50, 3, () => 0, [[0, 50]]],
    // No part is shorter than a key interval.
    ["a short tail stays with the part before it", 130, 3, () => 0, [[0, 60], [60, 130]]],
    // The second part first decodes everything before it (at half a frame's cost each): the first part takes more frames.
    ["a source with one sync sample", 300, 2, (frame: number) => frame, [[0, 180], [180, 300]]],
  ])("%s", (_name, count, parts, lead, want) => {
    expect(ranges(splitOutput(times(count), 60, parts, lead))).toEqual(want);
  });

  it("every frame falls in exactly one part, its bounds half a microsecond early", () => {
    const t = times(300);
    const parts = splitOutput(t, 60, 3);
    for (const [n, at] of t.entries()) {
      expect(parts.filter((p) => inPart(p, at)).map((p) => n >= p.first && n < p.end)).toEqual([true]);
    }
    expect(parts[0]!.fromUs).toBe(-Infinity);
    expect(parts[1]!.fromUs).toBe(t[parts[1]!.first]! - 0.5);
    expect(parts.at(-1)!.toUs).toBe(Infinity);
  });

  it("a part's lead-in counts the samples from its sync sample, less the unreferenced ones", () => {
    const video = track(300, 100);
    const frames = outputFrames([clip("a", 0, 10)], () => video, 30, 10, 10);
    const none = () => false;
    const odd = (_v: unknown, n: number) => n % 2 === 1;
    expect([leadIn(frames, 0, none), leadIn(frames, 150, none), leadIn(frames, 150, odd), leadIn(frames, 200, none)]).toEqual([0, 50, 25, 0]);
  });

  it("machines get one part for each four cores, three at most", () => {
    expect([1, 2, 4, 7, 8, 12, 64].map(partsFor)).toEqual([1, 1, 1, 1, 2, 3, 3]);
  });

  it("an overlay read for a later part opens at the frame it would be showing", () => {
    const video = track(30);
    // Frames at 0, 33,333, 66,667, 100,000 µs, ...: the last at or before the wanted time; with none inside the range, the in-point.
    expect([overlayReadFrom(video, 0, 100_000), overlayReadFrom(video, 0, 99_998), overlayReadFrom(video, 66_668, 70_000), overlayReadFrom(video, 500_000, 0)]).toEqual([
      100_000, 66_667, 66_668, 500_000,
    ]);
  });
});

it("parts' packets reach the muxer in the output's order, a later part's held until those before it end", () => {
  const sent: string[] = [];
  const ordered = new OrderedPackets((packet) => sent.push(packet as unknown as string));
  const add = (part: number, name: string) => ordered.add(part, name as unknown as EncodedPacket);
  add(0, "a1");
  add(2, "c1");
  add(1, "b1");
  add(0, "a2");
  ordered.end(2);
  expect(sent).toEqual(["a1", "a2"]);
  ordered.end(0);
  expect(sent).toEqual(["a1", "a2", "b1"]);
  add(1, "b2");
  ordered.end(1);
  expect(sent).toEqual(["a1", "a2", "b1", "b2", "c1"]);
});
