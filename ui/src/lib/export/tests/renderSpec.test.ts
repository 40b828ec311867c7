// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import {
  DEFAULT_CAPTION_STYLE,
  cornerToXY,
  landscapeSpec,
  targetBitrateBps,
  verticalSpec,
  type OverlayLayer,
  type TextOverlaySpec,
} from "../renderSpec";
import { CAPTION_FONTS, captionFontLoader, captionFontSpec, resolveCaptionFont } from "../fonts";

const overlay: OverlayLayer = { kind: "overlay", frameKey: "o", x: 0.5, y: 0.5, scale: 0.3, cornerRadius: 0, opacity: 1, startMs: 0, endMs: 1000 };
const caption: TextOverlaySpec = { text: "hi", style: { ...DEFAULT_CAPTION_STYLE }, x: 0.5, y: 0.5 };
const parts = { sourceId: "src", fps: 60, durationSeconds: 10, bitrateBps: 1, overlays: [overlay], texts: [caption] };

describe("targetBitrateBps", () => {
  it.each([
    [10_000_000, 12_000_000],
    [0, 16_000_000],
    [-5, 16_000_000],
    [Number.NaN, 16_000_000],
  ])("%d gives %d", (source, want) => expect(targetBitrateBps(source)).toBe(want));
});

describe("cornerToXY", () => {
  it.each([
    ["tl", 0.18, 0.13],
    ["br", 0.82, 0.87],
    ["top-band", 0.5, 0.13],
    ["nonsense", 0.5, 0.13],
  ])("%s", (corner, x, y) => expect(cornerToXY(corner)).toEqual({ x, y }));
});

describe("spec builders", () => {
  it("puts a landscape tab after the overlays and before the captions", () => {
    const spec = landscapeSpec({ ...parts, width: 1920, height: 1080, watermark: { x: 0.82, y: 0.13 } });
    expect(spec.output).toEqual({ width: 1920, height: 1080, fps: 60, codec: "avc1", bitrateBps: 1 });
    expect(spec.layers).toEqual([
      { kind: "source", sourceId: "src", fit: "fill" },
      overlay,
      { kind: "watermark", x: 0.82, y: 0.13 },
      { kind: "text", overlay: caption },
    ]);
  });

  it.each([
    ["fill", 1920, 1080, "cover", 0.22],
    ["fit", 1920, 1080, "contain", 0.4518],
    ["fit", undefined, undefined, "contain", 0.22],
  ] as const)("vertical %s over %s × %s", (fit, sourceWidth, sourceHeight, innerFit, frac) => {
    const spec = verticalSpec({ ...parts, fit, sourceWidth, sourceHeight, watermark: { x: 0.1, y: 0.1 } });
    expect(spec.output).toMatchObject({ width: 1080, height: 1920 });
    expect(spec.layers.map((l) => l.kind)).toEqual(["source", "source", "overlay", "watermark", "text"]);
    expect(spec.layers[0]).toEqual({ kind: "source", sourceId: "src", fit: "cover-blur" });
    expect(spec.layers[1]).toEqual({ kind: "source", sourceId: "src", fit: innerFit, rect: { x: 0, y: 0.22, w: 1, h: 0.78 } });
    const card = spec.layers[3] as { card: boolean; topSpaceFrac: number };
    expect(card.card).toBe(true);
    expect(Math.abs(card.topSpaceFrac - frac)).toBeLessThan(fit === "fit" && sourceWidth ? 1e-5 : 1e-12);
  });

  it("picks the mobile canvas and leaves out an absent watermark", () => {
    const spec = verticalSpec({ ...parts, fit: "fill", aspectRatio: "4:5", watermark: null, fade: { inSec: 1, outSec: 0 } });
    expect(spec.output).toMatchObject({ width: 1080, height: 1350 });
    expect(spec.fade).toEqual({ inSec: 1, outSec: 0 });
    expect(spec.layers.some((l) => l.kind === "watermark")).toBe(false);
  });
});

describe("caption fonts", () => {
  it.each([
    ["bricolage", '700 40px "Bricolage Grotesque", "Geist", system-ui, sans-serif'],
    ["anton", '400 40px "Anton", "Bricolage Grotesque", system-ui, sans-serif'],
    ["marker", '400 40px "Permanent Marker", "Bricolage Grotesque", system-ui, cursive'],
    [undefined, '700 40px "Bricolage Grotesque", "Geist", system-ui, sans-serif'],
  ])("%s at 40 px", (id, want) => expect(captionFontSpec(id, 40)).toBe(want));

  it("falls back to the default record", () => {
    expect(resolveCaptionFont("comic")).toBe(CAPTION_FONTS[0]);
    expect(CAPTION_FONTS.map((f) => f.id)).toEqual(["bricolage", "anton", "bangers", "marker"]);
  });

  it("loads every face once, skips a failing one and always resolves", async () => {
    const load = vi.fn(async (family: string, _url: string, _weight: string) => {
      if (family === "Bangers") throw new Error("404");
    });
    const ensure = captionFontLoader({ bricolage: "/b.woff2", anton: "/a.woff2", bangers: "/x.woff2", marker: "/m.woff2" }, load);
    await expect(ensure()).resolves.toBeUndefined();
    await expect(ensure()).resolves.toBeUndefined();
    expect(load.mock.calls.map((c) => [c[0], c[2]])).toEqual([
      ["Bricolage Grotesque", "200 800"],
      ["Anton", "400"],
      ["Bangers", "400"],
      ["Permanent Marker", "400"],
    ]);
  });
});
