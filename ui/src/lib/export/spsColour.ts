// Rewrites the colour signalling of an H.264 sequence parameter set. A frame
// made straight from a canvas is converted to limited-range BT.709 by the
// encoder but signalled as sRGB, full range; rewriting the SPS (in the avcC and
// in-band) is far cheaper than reading every frame back to tag it.

/** The colour fields written into the VUI's video signal type. */
export type SpsColour = { primaries: number; transfer: number; matrix: number; fullRange: boolean };

export const BT709_LIMITED: SpsColour = { primaries: 1, transfer: 1, matrix: 1, fullRange: false };

const HIGH_PROFILES = new Set([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135]);
const NAL_SPS = 7;

class BitReader {
  pos = 0;
  constructor(private readonly bytes: Uint8Array) {}
  get bitLength(): number {
    return this.bytes.length * 8;
  }
  bit(): number {
    if (this.pos >= this.bitLength) throw new RangeError("sps: read past its end");
    const b = (this.bytes[this.pos >> 3]! >> (7 - (this.pos & 7))) & 1;
    this.pos++;
    return b;
  }
  bits(n: number): number {
    let v = 0;
    for (let i = 0; i < n; i++) v = v * 2 + this.bit();
    return v;
  }
  ue(): number {
    let zeros = 0;
    while (this.bit() === 0) if (++zeros > 31) throw new RangeError("sps: bad exp-Golomb code");
    return 2 ** zeros - 1 + this.bits(zeros);
  }
  se(): number {
    const k = this.ue();
    return k % 2 === 1 ? (k + 1) / 2 : -(k / 2);
  }
}

class BitWriter {
  private readonly out: number[] = [];
  private acc = 0;
  private n = 0;
  bit(b: number): void {
    this.acc = (this.acc << 1) | (b & 1);
    if (++this.n === 8) {
      this.out.push(this.acc);
      this.acc = 0;
      this.n = 0;
    }
  }
  bits(value: number, n: number): void {
    for (let i = n - 1; i >= 0; i--) this.bit(Math.floor(value / 2 ** i) & 1);
  }
  /** The stop bit and the zero bits that align it. */
  finish(): Uint8Array {
    this.bit(1);
    while (this.n !== 0) this.bit(0);
    return Uint8Array.from(this.out);
  }
}

/** The NAL unit's payload with its emulation-prevention bytes removed. */
export function unescapeRbsp(nal: Uint8Array): Uint8Array {
  const out: number[] = [];
  let zeros = 0;
  for (const b of nal) {
    if (zeros >= 2 && b === 3) {
      zeros = 0;
      continue;
    }
    zeros = b === 0 ? zeros + 1 : 0;
    out.push(b);
  }
  return Uint8Array.from(out);
}

export function escapeRbsp(rbsp: Uint8Array): Uint8Array {
  const out: number[] = [];
  let zeros = 0;
  for (const b of rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push(3);
      zeros = 0;
    }
    zeros = b === 0 ? zeros + 1 : 0;
    out.push(b);
  }
  return Uint8Array.from(out);
}

function skipScalingList(r: BitReader, size: number): void {
  let last = 8;
  let next = 8;
  for (let j = 0; j < size; j++) {
    if (next !== 0) next = (last + r.se() + 256) % 256;
    last = next === 0 ? last : next;
  }
}

/** Where the RBSP's payload ends: its last set bit is the stop bit. */
function payloadBits(rbsp: Uint8Array): number {
  for (let i = rbsp.length - 1; i >= 0; i--) {
    const b = rbsp[i]!;
    if (b !== 0) return i * 8 + (7 - Math.log2(b & -b));
  }
  throw new RangeError("sps: no stop bit");
}

/** An SPS NAL unit (header byte included) with its colour fields set to `colour`. */
export function rewriteSpsColour(nal: Uint8Array, colour: SpsColour): Uint8Array {
  if (nal.length < 4 || (nal[0]! & 0x1f) !== NAL_SPS) throw new RangeError("sps: not a sequence parameter set");
  const rbsp = unescapeRbsp(nal.subarray(1));
  const end = payloadBits(rbsp);
  const r = new BitReader(rbsp);
  const profile = r.bits(8);
  r.bits(16);
  r.ue();
  if (HIGH_PROFILES.has(profile)) {
    const chroma = r.ue();
    if (chroma === 3) r.bit();
    r.ue();
    r.ue();
    r.bit();
    if (r.bit()) for (let i = 0; i < (chroma === 3 ? 12 : 8); i++) if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
  }
  r.ue();
  const pocType = r.ue();
  if (pocType === 0) r.ue();
  else if (pocType === 1) {
    r.bit();
    r.se();
    r.se();
    for (let n = r.ue(), i = 0; i < n; i++) r.se();
  }
  r.ue();
  r.bit();
  r.ue();
  r.ue();
  if (!r.bit()) r.bit();
  r.bit();
  if (r.bit()) for (let i = 0; i < 4; i++) r.ue();

  // Everything before the section being replaced is copied as it is.
  const vuiFlagAt = r.pos;
  const hasVui = r.bit() === 1;
  let headAt = vuiFlagAt;
  let tailAt = vuiFlagAt + 1;
  let videoFormat = 5;
  if (hasVui) {
    if (r.bit() && r.bits(8) === 255) r.bits(32);
    if (r.bit()) r.bit();
    headAt = r.pos;
    if (r.bit()) {
      videoFormat = r.bits(3);
      r.bit();
      if (r.bit()) r.bits(24);
    }
    tailAt = r.pos;
  }
  if (tailAt > end) throw new RangeError("sps: fields run past its end");

  const w = new BitWriter();
  const copy = new BitReader(rbsp);
  for (let i = 0; i < headAt; i++) w.bit(copy.bit());
  // Without a VUI, one is added that holds the video signal type alone.
  if (!hasVui) w.bits(0b100, 3);
  w.bit(1);
  w.bits(videoFormat, 3);
  w.bit(colour.fullRange ? 1 : 0);
  w.bit(1);
  w.bits(colour.primaries, 8);
  w.bits(colour.transfer, 8);
  w.bits(colour.matrix, 8);
  if (!hasVui) w.bits(0, 6);
  copy.pos = tailAt;
  while (copy.pos < end) w.bit(copy.bit());
  const out = escapeRbsp(w.finish());
  const nalOut = new Uint8Array(out.length + 1);
  nalOut[0] = nal[0]!;
  nalOut.set(out, 1);
  return nalOut;
}

/** An avcC record with each of its SPS rewritten; the rest is kept byte for byte. */
export function rewriteAvcCColour(avcc: Uint8Array, colour: SpsColour): Uint8Array {
  if (avcc.length < 7 || avcc[0] !== 1) throw new RangeError("avcC: not a version 1 record");
  const parts: Uint8Array[] = [avcc.subarray(0, 6)];
  const count = avcc[5]! & 0x1f;
  let at = 6;
  for (let i = 0; i < count; i++) {
    if (at + 2 > avcc.length) throw new RangeError("avcC: truncated");
    const len = (avcc[at]! << 8) | avcc[at + 1]!;
    if (at + 2 + len > avcc.length) throw new RangeError("avcC: truncated");
    const sps = rewriteSpsColour(avcc.subarray(at + 2, at + 2 + len), colour);
    parts.push(Uint8Array.of(sps.length >> 8, sps.length & 0xff), sps);
    at += 2 + len;
  }
  parts.push(avcc.subarray(at));
  return concat(parts);
}

/** The length size of an avcC's NAL units (1, 2 or 4 bytes). */
export const avcCLengthSize = (avcc: Uint8Array): number => ((avcc[4] ?? 3) & 3) + 1;

/**
 * A length-prefixed access unit with any in-band SPS rewritten; the same
 * bytes back when it holds none.
 */
export function rewriteInBandSps(unit: Uint8Array, lengthSize: number, colour: SpsColour): Uint8Array {
  const parts: Uint8Array[] = [];
  let changed = false;
  for (let at = 0; at + lengthSize <= unit.length; ) {
    let len = 0;
    for (let i = 0; i < lengthSize; i++) len = len * 256 + unit[at + i]!;
    const nal = unit.subarray(at + lengthSize, at + lengthSize + len);
    if (nal.length > 0 && (nal[0]! & 0x1f) === NAL_SPS) {
      const sps = rewriteSpsColour(nal, colour);
      const prefix = new Uint8Array(lengthSize);
      for (let i = 0, n = sps.length; i < lengthSize; i++, n = Math.floor(n / 256)) prefix[lengthSize - 1 - i] = n & 0xff;
      parts.push(prefix, sps);
      changed = true;
    } else parts.push(unit.subarray(at, at + lengthSize + len));
    at += lengthSize + len;
  }
  return changed ? concat(parts) : unit;
}

function concat(parts: readonly Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
