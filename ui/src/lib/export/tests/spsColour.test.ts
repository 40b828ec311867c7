// @vitest-environment node
import { describe, expect, it } from "vitest";
import { BT709_LIMITED, rewriteAvcCColour, rewriteInBandSps, rewriteSpsColour } from "../spsColour";

const hex = (s: string) => Uint8Array.from(s.match(/../g)!.map((b) => parseInt(b, 16)));
const toHex = (b: Uint8Array) => [...b].map((x) => x.toString(16).padStart(2, "0")).join("");

// Each SPS against what ffmpeg's h264_metadata filter writes for BT.709,
// limited range: the browser encoder's own (sRGB, full range), an x264 high
// profile one without a video signal type (with emulation-prevention bytes
// that shift when the fields go in), and one without any VUI.
const CASES = [
  ["the software encoder's", "6742c0208c8d40504d37010d0107844235", "6742c0208c8d40504d3501010107844235"],
  ["x264 high, no signal type", "6764000dacd941419f9f0110000003001000000303c0f1429960", "6764000dacd941419f9f016a02020280000003008000001e078a14cb"],
  ["without a VUI", "6742c0208c8d40504c80", "6742c0208c8d40504d3501010102"],
] as const;

describe("SPS colour rewrite", () => {
  it.each(CASES)("%s SPS matches ffmpeg's rewrite", (_, input, want) => {
    expect(toHex(rewriteSpsColour(hex(input), BT709_LIMITED))).toBe(want);
  });

  it("rewrites every SPS of an avcC and keeps its PPS and high-profile tail", () => {
    const [, sps, want] = CASES[1];
    const spsBytes = hex(sps);
    const pps = hex("68ebe3cb22c0");
    const tail = hex("fdf8f800");
    const avcc = Uint8Array.of(1, 0x64, 0, 0x0d, 0xff, 0xe1, 0, spsBytes.length, ...spsBytes, 1, 0, pps.length, ...pps, ...tail);
    const wantSps = hex(want);
    expect(toHex(rewriteAvcCColour(avcc, BT709_LIMITED))).toBe(toHex(Uint8Array.of(1, 0x64, 0, 0x0d, 0xff, 0xe1, 0, wantSps.length, ...wantSps, 1, 0, pps.length, ...pps, ...tail)));
  });

  it("rewrites an in-band SPS and leaves units without one as they are", () => {
    const [, sps, want] = CASES[0];
    const idr = hex("6588840033ff");
    const unit = (...nals: Uint8Array[]) => Uint8Array.from(nals.flatMap((n) => [0, 0, 0, n.length, ...n]));
    expect(toHex(rewriteInBandSps(unit(hex(sps), idr), 4, BT709_LIMITED))).toBe(toHex(unit(hex(want), idr)));
    const plain = unit(idr);
    expect(rewriteInBandSps(plain, 4, BT709_LIMITED)).toBe(plain);
  });

  it("refuses what is no SPS or ends before its fields", () => {
    expect(() => rewriteSpsColour(hex("68ce3c80"), BT709_LIMITED)).toThrow(RangeError);
    expect(() => rewriteSpsColour(hex("6742c020"), BT709_LIMITED)).toThrow(RangeError);
    expect(() => rewriteAvcCColour(Uint8Array.of(1, 0x42, 0, 0x1f, 0xff, 0xe1, 0, 40, 0x67), BT709_LIMITED)).toThrow(RangeError);
  });
});
