// @vitest-environment node
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { composite, tabsOnly, type FrameInput } from "../composite";
import { DEFAULT_CAPTION_STYLE, landscapeSpec, verticalSpec, type RenderSpec, type TextOverlaySpec } from "../renderSpec";
import { captionVisibleAt, graphemes, normalizeAnimateIn, typewriterReveal } from "../textOverlay";
import { bannerBounds, bannerBox, bannerLinesState, drawBanner, splitAddress, watermarkAnimation } from "../watermarkBanner";
import type { Ctx2D } from "../textOverlay";

// The compositor places patterns with a DOMMatrix, which jsdom lacks.
beforeAll(() => {
  if (typeof DOMMatrix === "undefined") {
    vi.stubGlobal("DOMMatrix", class { constructor(public m: number[]) {} });
  }
});

interface Call {
  name: string;
  args: unknown[];
  alpha: number;
  fill: unknown;
}

/** A 2D context that records what is drawn; text is 10 px per UTF-16 unit. */
function recorder(width: number, height: number) {
  const calls: Call[] = [];
  const state: Record<string | symbol, unknown> = { globalAlpha: 1, fillStyle: "#000", canvas: { width, height } };
  const stack: Record<string | symbol, unknown>[] = [];
  const ctx = new Proxy(state, {
    get(target, key) {
      if (key in target) return target[key];
      if (key === "measureText") return (text: string) => ({ width: text.length * 10 });
      if (key === "save") return () => stack.push({ ...target });
      if (key === "restore") return () => Object.assign(target, stack.pop());
      if (key === "createPattern") {
        return (image: unknown) => {
          calls.push({ name: "drawImage", args: [image], alpha: target.globalAlpha as number, fill: null });
          return { setTransform: (m: { m: number[] }) => calls.push({ name: "setTransform", args: m.m, alpha: 1, fill: null }) };
        };
      }
      return (...args: unknown[]) => calls.push({ name: String(key), args, alpha: target.globalAlpha as number, fill: target.fillStyle });
    },
    set(target, key, value) {
      target[key] = value;
      return true;
    },
  }) as unknown as Ctx2D;
  return { ctx, calls, images: () => calls.filter((c) => c.name === "drawImage").map((c) => c.args[0]) };
}

const frame = (name: string, width = 1920, height = 1080): FrameInput => ({ image: { name } as unknown as CanvasImageSource, width, height });
const caption = (extra: Partial<TextOverlaySpec> = {}): TextOverlaySpec => ({
  text: "hello world",
  style: { ...DEFAULT_CAPTION_STYLE },
  x: 0.5,
  y: 0.5,
  ...extra,
});

function spec(extra: Partial<Parameters<typeof landscapeSpec>[0]> = {}): RenderSpec {
  return landscapeSpec({
    sourceId: "src",
    width: 1920,
    height: 1080,
    fps: 30,
    durationSeconds: 10,
    bitrateBps: 1,
    overlays: [{ kind: "overlay", frameKey: "ov", x: 0.5, y: 0.5, scale: 0.3, cornerRadius: 0.1, opacity: 1, startMs: 1000, endMs: 3000 }],
    ...extra,
  });
}

describe("composite", () => {
  it.each([
    [0, ["src"]],
    [999, ["src", "ov"]],
    [2999, ["src", "ov"]],
    [3000, ["src"]],
  ])("at %d ms draws %j", (t, want) => {
    const r = recorder(1920, 1080);
    composite(r.ctx, { src: frame("src"), ov: frame("ov", 640, 360) }, spec(), t);
    expect(r.images().map((i) => (i as { name: string }).name)).toEqual(want);
  });

  it("draws a black frame with the captions when the source frame is missing", () => {
    const r = recorder(1920, 1080);
    composite(r.ctx, {}, spec({ texts: [caption()], watermark: { x: 1, y: 1 } }), 1500);
    expect(r.calls[0]).toMatchObject({ name: "fillRect", fill: "#000000", args: [0, 0, 1920, 1080] });
    expect(r.images()).toEqual([]);
    expect(r.calls.filter((c) => c.name === "fillText").map((c) => c.args[0])).toContain("HELLO WORLD");
  });

  const blackFill = (c: Call) => c.name === "fillRect" && c.fill === "#000000" && c.alpha === 1;
  it.each([
    ["an opaque frame over the whole canvas", true, "fill", false],
    ["a frame that may hold transparency", false, "fill", true],
    ["an opaque frame letterboxed", true, "contain", true],
    ["an opaque frame blurred to the edges", true, "cover-blur", true],
  ] as const)("black beneath %s: %s %s", (_name, opaque, fit, black) => {
    const r = recorder(1920, 1080);
    const s = spec({ overlays: [], watermark: null });
    s.layers[0] = { kind: "source", sourceId: "src", fit };
    composite(r.ctx, { src: { ...frame("src", 1280, 720), opaque } }, s, 0);
    expect(r.calls.some(blackFill)).toBe(black);
    expect(r.images()).toEqual([{ name: "src" }]);
  });

  it.each([
    ["fade-in half way", { inSec: 1, outSec: 0 }, 500, 0.5],
    ["fade-out half way", { inSec: 0, outSec: 2 }, 9000, 0.5],
    ["both, the larger wins", { inSec: 4, outSec: 4 }, 1000, 0.75],
    ["past the fades", { inSec: 1, outSec: 1 }, 5000, null],
  ])("%s", (_name, fade, t, alpha) => {
    const r = recorder(1920, 1080);
    composite(r.ctx, { src: frame("src") }, spec({ overlays: [], watermark: null, fade }), t);
    const fills = r.calls.filter((c) => c.name === "fillRect");
    expect(fills).toHaveLength(alpha === null ? 1 : 2);
    if (alpha !== null) expect(fills[1]!.alpha).toBeCloseTo(alpha, 9);
  });

  it("divides a zero-sized frame by at least 1", () => {
    const r = recorder(1920, 1080);
    composite(r.ctx, { src: frame("src", 0, 0), ov: frame("ov", 0, 0) }, spec(), 1500);
    expect(r.images()).toHaveLength(2);
    for (const call of r.calls.filter((c) => c.name === "drawImage" || c.name === "setTransform")) {
      expect(call.args.slice(1).every((v) => Number.isFinite(v))).toBe(true);
    }
  });
});

describe("frames with nothing but tabs over the source", () => {
  const tab = { kind: "watermark", x: 0.82, y: 0.13 };
  it.each([
    ["the source and the tab", spec({ overlays: [], watermark: { x: 0.82, y: 0.13 } }), 0, [tab]],
    ["the source alone", spec({ overlays: [], watermark: null }), 0, []],
    ["an overlay before its time", spec({ watermark: { x: 0.82, y: 0.13 } }), 998, [tab]],
    ["an overlay in its time", spec({ watermark: { x: 0.82, y: 0.13 } }), 999, null],
    ["an overlay past its time", spec({ watermark: { x: 0.82, y: 0.13 } }), 3000, [tab]],
    ["a caption shown", spec({ overlays: [], texts: [caption({ startMs: 1000, endMs: 2000 })] }), 1500, null],
    ["a caption not yet shown", spec({ overlays: [], texts: [caption({ startMs: 1000, endMs: 2000 })] }), 500, []],
    ["a fade under way", spec({ overlays: [], fade: { inSec: 1, outSec: 0 } }), 500, null],
    ["past the fade", spec({ overlays: [], fade: { inSec: 1, outSec: 0 } }), 1000, []],
    [
      "a vertical output",
      verticalSpec({ sourceId: "src", sourceWidth: 1920, sourceHeight: 1080, fps: 30, durationSeconds: 10, bitrateBps: 1, fit: "fill", watermark: { x: 0.5, y: 0.1 } }),
      0,
      null,
    ],
  ] as const)("%s", (_name, s, t, want) => {
    expect(tabsOnly(s, t)).toEqual(want);
  });

  it("is what composite draws: for each frame it allows, only the source and the tabs", () => {
    const s = spec({ watermark: { x: 0.82, y: 0.13 }, texts: [caption({ startMs: 1000, endMs: 2000 })], fade: { inSec: 0.5, outSec: 0.5 } });
    for (let t = 0; t < 10_000; t += 250) {
      if (!tabsOnly(s, t)) continue;
      const r = recorder(1920, 1080);
      composite(r.ctx, { src: frame("src"), ov: frame("ov", 640, 360) }, s, t);
      const alone = recorder(1920, 1080);
      composite(alone.ctx, { src: frame("src") }, spec({ overlays: [], watermark: { x: 0.82, y: 0.13 } }), t);
      expect(r.calls).toEqual(alone.calls);
    }
  });
});

describe("captions", () => {
  it.each([
    [999, false],
    [1000, true],
    [2000, true],
    [2001, false],
  ])("startMs 1000, endMs 2000 at %d ms: %s", (t, want) => {
    expect(captionVisibleAt(caption({ startMs: 1000, endMs: 2000 }), t)).toBe(want);
    expect(captionVisibleAt(caption(), t)).toBe(true);
  });

  it.each([
    [true, "pop"],
    ["slide", "slide"],
    ["typewriter", "typewriter"],
    [false, null],
    ["bounce", null],
    [undefined, null],
  ])("animateIn %j is %j", (value, want) => expect(normalizeAnimateIn(value)).toBe(want));

  it.each([
    [30, 40, 1],
    [30, 39, 0],
    [30, 1200, 30],
    [60, 20, 1],
    [60, 1199, 59],
    [1, 40, 1],
    [0, 100, 2],
  ])("typewriter over %d graphemes at %d ms shows %d", (count, t, want) => {
    expect(typewriterReveal(count, t)).toBe(want);
  });

  it("counts a family emoji as one grapheme", () => {
    expect(graphemes("a👨‍👩‍👧‍👦b")).toEqual(["a", "👨‍👩‍👧‍👦", "b"]);
  });

  afterEach(() => {
    vi.restoreAllMocks();
  });
  it("keeps the last 64 texts and evicts the oldest first", () => {
    const segment = vi.spyOn(Intl.Segmenter.prototype, "segment");
    const texts = Array.from({ length: 65 }, (_, i) => `cache text ${i}`);
    texts.slice(0, 64).forEach((t) => graphemes(t));
    graphemes(texts[0]!);
    expect(segment).toHaveBeenCalledTimes(64);
    graphemes(texts[64]!);
    graphemes(texts[1]!);
    expect(segment).toHaveBeenCalledTimes(65);
    graphemes(texts[0]!);
    expect(segment).toHaveBeenCalledTimes(66);
  });

  it("reveals the typed line left-aligned from its final edge", () => {
    const r = recorder(1920, 1080);
    const c = caption({ text: "ab cd", startMs: 0, style: { ...DEFAULT_CAPTION_STYLE, animateIn: "typewriter" } });
    composite(r.ctx, {}, spec({ overlays: [], watermark: null, texts: [c] }), 3 * 40);
    const texts = r.calls.filter((call) => call.name === "fillText").map((call) => call.args.slice(0, 2));
    expect(texts).toEqual([["AB ", 960 - 25]]);
  });

  it("pulls a caption at x 0 onto the canvas and centres one wider than it", () => {
    const at = (x: number, text: string) => {
      const r = recorder(1000, 1000);
      composite(r.ctx, {}, spec({ overlays: [], watermark: null, texts: [caption({ x, text, style: { ...DEFAULT_CAPTION_STYLE, uppercase: false } })] }), 0);
      return r.calls.filter((call) => call.name === "roundRect").map((call) => call.args[0]);
    };
    expect(at(0, "abcd")).toEqual([0]);
    // One word too wide to wrap: centred, overhanging both sides equally.
    const wide = "w".repeat(120);
    expect(at(0, wide)).toEqual([500 - 600 - Math.round(58 * 0.42)]);
  });
});

describe("watermark", () => {
  it.each([
    [0, 1, 0],
    [2333.34, 0, 1],
    [5000, 1, 0],
    [-5000, 1, 0],
  ])("at %d ms line A %d, line B %d", (t, a, b) => {
    const frame = watermarkAnimation(t);
    expect(frame.opacityA).toBeCloseTo(a, 3);
    expect(frame.opacityB).toBeCloseTo(b, 3);
  });

  it("repeats every 5 s", () => {
    for (const t of [0, 400, 1900, 2700, 4600]) expect(watermarkAnimation(t + 5000)).toEqual(watermarkAnimation(t));
  });

  it("sizes the tab from the canvas width", () => {
    expect(bannerBox(1920, 1080)).toEqual({ width: 576, height: 117 });
  });

  it("keeps a tab at (1, 1) flush with the bottom-right corner", () => {
    const r = recorder(1920, 1080);
    composite(r.ctx, {}, spec({ overlays: [], watermark: { x: 1, y: 1 } }), 0);
    const panel = r.calls.find((c) => c.name === "roundRect")!.args as number[];
    expect(panel[0]! + panel[2]!).toBeCloseTo(1920, 9);
    expect(panel[1]! + panel[3]!).toBeCloseTo(1080, 9);
  });

  it.each([
    ["centre", 0.5, 0.5],
    ["top-left", 0, 0],
    ["bottom-right", 1, 1],
  ])("its still part and its lines draw inside their bounds (%s)", (_name, x, y) => {
    // Lines at the width this recorder measures (10 px a character), wider than the real face sets them.
    for (const t of [0, 1900, 2400, 4600]) {
      const kinds: Record<string, string[]> = {};
      for (const part of ["still", "lines"] as const) {
        const r = recorder(1280, 720);
        drawBanner(r.ctx, x, y, t, 1280, 720, null, "coral", part);
        const b = bannerBounds(x, y, 1280, 720, null, part);
        kinds[part] = r.calls.map((c) => c.name);
        for (const c of r.calls.filter((c) => ["fillRect", "roundRect", "fillText"].includes(c.name))) {
          const [cx, cy] = (c.name === "fillText" ? c.args.slice(1) : c.args) as number[];
          // Text drawn off the canvas casts its shadow back by the throw.
          const px = c.name === "fillText" && cx! < -1000 ? cx! + 20_000 : cx!;
          expect(px).toBeGreaterThanOrEqual(b.x);
          expect(cy!).toBeGreaterThanOrEqual(b.y);
          expect(cy!).toBeLessThanOrEqual(b.y + b.h);
          if (c.name === "fillText") expect(px + String(c.args[0]).length * 10).toBeLessThanOrEqual(b.x + b.w);
          if (c.name !== "fillText") {
            expect(px + (c.args[2] as number)).toBeLessThanOrEqual(b.x + b.w);
            expect(cy! + (c.args[3] as number)).toBeLessThanOrEqual(b.y + b.h);
          }
        }
      }
      // The whole tab is its two parts.
      const whole = recorder(1280, 720);
      drawBanner(whole.ctx, x, y, t, 1280, 720, null, "coral");
      expect(kinds.still).not.toContain("fillText");
      expect(kinds.lines).not.toContain("stroke");
      expect(whole.calls.map((c) => c.name)).toEqual([...kinds.still!, ...kinds.lines!]);
    }
  });

  it("draws the lines alike at two frames of the same state", () => {
    const lines = (t: number) => {
      const r = recorder(1280, 720);
      drawBanner(r.ctx, 0.82, 0.13, t, 1280, 720, null, "coral", "lines");
      return r.calls;
    };
    let held = 0;
    for (let k = 1; k < 300; k++) {
      const [t0, t1] = [((k - 1) * 1000) / 30, (k * 1000) / 30];
      const [a, b] = [lines(t0), lines(t1)];
      const same = a.length === b.length && a.every((c, i) => c.name === b[i]!.name && c.alpha === b[i]!.alpha && c.args.every((v, j) => (typeof v === "number" ? Math.abs(v - (b[i]!.args[j] as number)) < 1e-5 : v === b[i]!.args[j])));
      if (bannerLinesState(t0) !== bannerLinesState(t1)) continue;
      expect(same, `frames ${k - 1} and ${k}`).toBe(true);
      held++;
    }
    // Most of the loop holds still; the rest moves.
    expect(held).toBeGreaterThan(180);
    expect(held).toBeLessThan(250);
  });

  it.each([
    ["torvexd.example", "torvexd", ".example"],
    ["clips.torvexd.app", "clips", ".torvexd.app"],
    ["localhost", "localhost", ""],
  ])("splits %s at its first dot", (address, name, suffix) => {
    expect(splitAddress(address)).toEqual({ name, suffix });
  });
});
