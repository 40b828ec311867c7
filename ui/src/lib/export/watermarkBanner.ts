// The animated watermark: a floating tab (landscape) or a card in the top
// band (vertical). Every value follows from the output time alone.

import { fontSetKey, keepBounded, PictureCache, plainState, type Ctx2D } from "./textOverlay";
import type { WatermarkInk } from "./renderSpec";

export const WM_FOREGROUND = "#f1eeea";
export const WM_ACCENT = "#fc6b33";
export const WM_TAB_FILL = "rgba(10,9,8,0.5)";
export const WM_HAIRLINE = "rgba(255,255,255,0.10)";
const WM_FONT = '"Segoe UI Variable Display", "Segoe UI", system-ui, sans-serif';
export const CTA_LINE_A = "Clipped in one key";

const REF_W = 880;
const REF_H = 178;
const REF_FONT = 44;
const LOOP_FRAMES = 150;
const FPS = 30;
const LOADING_ASPECT = 4740 / 990;
// Far enough to put the source text off any canvas (the shadow offset is in
// canvas pixels; these functions draw without a transform).
const SHADOW_THROW = 20_000;

/** The product's web address, split at its first dot for the second line. */
export function splitAddress(address: string): { name: string; suffix: string } {
  const dot = address.indexOf(".");
  return dot < 0 ? { name: address, suffix: "" } : { name: address.slice(0, dot), suffix: address.slice(dot) };
}

const ADDRESS = splitAddress(__TORVEX_WEB_ADDRESS__);

export type Logo = CanvasImageSource | null | undefined;

/** The tab's pixel size, shared with the preview's drag zone. */
export function bannerBox(width: number, height: number): { width: number; height: number } {
  void height;
  const w = Math.round(0.3 * width);
  return { width: w, height: Math.round((w * REF_H) / REF_W) };
}

function lerpKeys(keys: readonly number[], values: readonly number[], frame: number): number {
  if (frame <= keys[0]!) return values[0]!;
  for (let i = 1; i < keys.length; i++) {
    if (frame <= keys[i]!) {
      const k0 = keys[i - 1]!;
      const k1 = keys[i]!;
      return values[i - 1]! + ((values[i]! - values[i - 1]!) * (frame - k0)) / (k1 - k0);
    }
  }
  return values[values.length - 1]!;
}

/** An under-damped step with a slight overshoot. */
function spring(f: number): number {
  if (f <= 0) return 0;
  const s = f / 30;
  const zeta = 0.849;
  const w0 = 14.142;
  const wd = 7.48;
  return 1 - Math.exp(-zeta * w0 * s) * (Math.cos(wd * s) + (zeta / Math.sqrt(1 - zeta * zeta)) * Math.sin(wd * s));
}

export interface WatermarkFrame {
  opacityA: number;
  offsetA: number;
  blurA: number;
  settleA: number;
  opacityB: number;
  offsetB: number;
  blurB: number;
  settleB: number;
  underline: number;
}

const KEYS = [0, 55, 70, 135, 150];

export function watermarkAnimation(timeMs: number): WatermarkFrame {
  const raw = ((timeMs / 1000) * FPS) % LOOP_FRAMES;
  const frame = raw < 0 ? raw + LOOP_FRAMES : raw;
  const opacityA = lerpKeys(KEYS, [1, 1, 0, 0, 1], frame);
  const opacityB = lerpKeys(KEYS, [0, 0, 1, 1, 0], frame);
  return {
    opacityA,
    offsetA: lerpKeys(KEYS, [0, 0, -32, 32, 0], frame),
    blurA: lerpKeys(KEYS, [0, 0, 7, 7, 0], frame),
    settleA: spring(frame - 135),
    opacityB,
    offsetB: lerpKeys(KEYS, [32, 32, 0, 0, -32], frame),
    blurB: lerpKeys(KEYS, [7, 7, 0, 0, 7], frame),
    settleB: spring(frame - 55),
    underline: Math.max(lerpKeys([58, 76], [0, 1], frame) * opacityB, opacityA),
  };
}

const accentOf = (ink: WatermarkInk) => (ink === "white" ? WM_FOREGROUND : WM_ACCENT);

function logoAspect(logo: Logo): { aspect: number; ready: boolean } {
  const img = logo as { width?: number; height?: number; naturalWidth?: number; naturalHeight?: number; complete?: boolean } | null;
  const w = img?.naturalWidth ?? img?.width ?? 0;
  const h = img?.naturalHeight ?? img?.height ?? 0;
  const ready = !!img && img.complete !== false && w > 0 && h > 0;
  return { aspect: ready ? w / h : LOADING_ASPECT, ready };
}

/** Sets the lines' font on a saved state: restore() puts the spacing back,
 * and resetting it by hand costs a font lookup each frame. */
function ctaFont(ctx: Ctx2D, size: number): void {
  ctx.font = `700 ${size}px ${WM_FONT}`;
  ctx.letterSpacing = `${-0.01 * size}px`;
}

interface CtaWidths {
  lineA: number;
  name: number;
  address: number;
}

// The lines' texts never change: their widths are measured once per size
// and state of the font set.
const ctaMeasures = new Map<string, CtaWidths>();

/** The lines' widths; leaves the lines' font set on `ctx`. */
function ctaWidths(ctx: Ctx2D, size: number): CtaWidths {
  ctaFont(ctx, size);
  const faces = fontSetKey();
  const key = `${faces}\n${size}`;
  const hit = faces === null ? undefined : ctaMeasures.get(key);
  if (hit) return hit;
  const widths = {
    lineA: ctx.measureText(CTA_LINE_A).width,
    name: ctx.measureText(ADDRESS.name).width,
    address: ctx.measureText(ADDRESS.name + ADDRESS.suffix).width,
  };
  if (faces !== null) keepBounded(ctaMeasures, key, widths, 8);
  return widths;
}

function ctaWidth(ctx: Ctx2D, size: number): number {
  const w = ctaWidths(ctx, size);
  return Math.max(w.lineA, w.address);
}

function drawCtaLines(ctx: Ctx2D, cx: number, cy: number, size: number, u: number, a: WatermarkFrame, ink: WatermarkInk) {
  const scale = size / REF_FONT;
  ctx.save();
  const widths = ctaWidths(ctx, size);
  ctx.textAlign = "left";
  ctx.textBaseline = "middle";
  let blurPx = 0;
  // A blur filter costs a pass over the whole canvas; a shadow cast from text
  // drawn off the canvas blurs only the glyphs (shadow blur is twice the sigma).
  const fill = (text: string, x: number, y: number, color: string) => {
    if (blurPx <= 0) {
      ctx.fillStyle = color;
      ctx.fillText(text, x, y);
      return;
    }
    // The shadow takes the alpha of the fill too: opaque, or the line would
    // fade to whatever was last filled (the hairline's 0.1) while it blurs.
    ctx.fillStyle = color;
    ctx.shadowColor = color;
    ctx.shadowBlur = 2 * blurPx;
    ctx.shadowOffsetX = SHADOW_THROW;
    ctx.fillText(text, x - SHADOW_THROW, y);
  };
  const line = (opacity: number, offset: number, settle: number, blur: number, draw: (y: number) => void) => {
    if (opacity <= 0.01) return;
    ctx.save();
    ctx.globalAlpha *= opacity;
    blurPx = blur > 0.05 ? blur * scale : 0;
    draw(cy + offset * scale + (1 - settle) * 4 * u * opacity);
    ctx.restore();
  };
  line(a.opacityA, a.offsetA, a.settleA, a.blurA, (y) => {
    fill(CTA_LINE_A, cx - widths.lineA / 2, y, WM_FOREGROUND);
  });
  line(a.opacityB, a.offsetB, a.settleB, a.blurB, (y) => {
    fill(ADDRESS.name, cx - widths.address / 2, y, WM_FOREGROUND);
    fill(ADDRESS.suffix, cx - widths.address / 2 + widths.name, y, accentOf(ink));
  });
  ctx.restore();
}

/**
 * What the lines are drawn from at `timeMs`, to a millionth (the spring that
 * settles a line moves it by less than that through most of a hold): the
 * lines are drawn alike at two times with the same state. A line too faint to
 * be drawn has none of its own.
 */
export function bannerLinesState(timeMs: number): string {
  const a = watermarkAnimation(timeMs);
  const q = (v: number) => Math.round(v * 1e6);
  const line = (opacity: number, offset: number, settle: number, blur: number) => (opacity <= 0.01 ? null : [q(opacity), q(offset), q(settle), blur > 0.05 ? q(blur) : 0]);
  return JSON.stringify([line(a.opacityA, a.offsetA, a.settleA, a.blurA), line(a.opacityB, a.offsetB, a.settleB, a.blurB), a.underline <= 0.01 ? 0 : q(a.underline)]);
}

function drawUnderline(ctx: Ctx2D, cx: number, y: number, maxW: number, h: number, value: number, ink: WatermarkInk) {
  if (value <= 0.01) return;
  const w = maxW * value;
  ctx.save();
  ctx.globalAlpha *= 0.9;
  ctx.fillStyle = accentOf(ink);
  ctx.beginPath();
  ctx.roundRect(cx - w / 2, y - h / 2, w, h, h / 2);
  ctx.fill();
  ctx.restore();
}

function drawPanel(ctx: Ctx2D, x: number, y: number, w: number, h: number, r: number, line: number) {
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, r);
  ctx.fillStyle = WM_TAB_FILL;
  ctx.fill();
  ctx.lineWidth = line;
  ctx.strokeStyle = WM_HAIRLINE;
  ctx.stroke();
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// The panel, its hairline, the divider and the lockup hold still while the
// lines animate: one picture of them is kept per place, size and lockup.
const stills = new PictureCache(4);
const bitmapIds = new WeakMap<object, number>();
let nextBitmapId = 1;

/** Names a lockup that cannot change under the same object; null for one that can. */
function logoKey(logo: Logo, ready: boolean): string | null {
  if (!ready) return "none";
  if (typeof ImageBitmap === "undefined" || !(logo instanceof ImageBitmap)) return null;
  let id = bitmapIds.get(logo);
  if (id === undefined) bitmapIds.set(logo, (id = nextBitmapId++));
  return `bitmap ${id}`;
}

/** Paints the still part from its kept picture where it can; directly otherwise. */
function drawStill(ctx: Ctx2D, key: string | null, x: number, y: number, w: number, h: number, paint: (c: Ctx2D) => void): void {
  const { width, height } = ctx.canvas;
  const box = () => {
    // The hairline reaches half its width past the panel; a margin to spare.
    const left = clamp(Math.floor(x - 4), 0, width);
    const top = clamp(Math.floor(y - 4), 0, height);
    const right = clamp(Math.ceil(x + w + 4), 0, width);
    const bottom = clamp(Math.ceil(y + h + 4), 0, height);
    return { x: left, y: top, w: Math.max(1, right - left), h: Math.max(1, bottom - top) };
  };
  if (key === null || !plainState(ctx) || !stills.draw(ctx, `${key}\n${width}x${height}`, box, paint)) paint(ctx);
}

/** Where the floating tab's parts go, kept fully on the canvas (the corner presets rely on it). */
function bannerLayout(x: number, y: number, width: number, height: number, logo: Logo) {
  const box = bannerBox(width, height);
  const s = box.height / REF_H;
  const cx = clamp(x * width, box.width / 2, width - box.width / 2);
  const cy = clamp(y * height, box.height / 2, height - box.height / 2);
  const left = cx - box.width / 2;
  const right = cx + box.width / 2;
  const pad = 50 * s;
  const gap = 34 * s;
  const lockupH = 72 * s;
  const { aspect, ready } = logoAspect(logo);
  const lockupW = lockupH * aspect;
  const dividerX = left + pad + lockupW + gap / 2;
  const ctaLeft = dividerX + gap / 2;
  return { box, s, cx, cy, left, right, top: cy - box.height / 2, pad, lockupH, lockupW, ready, dividerX, ctaLeft, ctaX: (ctaLeft + right - pad) / 2 };
}

/** The parts of the floating tab: the panel with its lockup, which holds still, and the animated lines. */
export type BannerPart = "still" | "lines";

/**
 * The part of the canvas a part of the floating tab can touch, in whole
 * pixels: its panel (the lines: the panel right of the divider) with a margin
 * of half the panel's height at the sides and a quarter above and below, room
 * for lines a wider fallback face sets past the panel and for their blur.
 */
export function bannerBounds(x: number, y: number, width: number, height: number, logo: Logo, part: BannerPart): { x: number; y: number; w: number; h: number } {
  const l = bannerLayout(x, y, width, height, logo);
  const mx = l.box.height / 2;
  const my = l.box.height / 4;
  const left = clamp(Math.floor((part === "lines" ? l.ctaLeft : l.left) - mx), 0, width);
  const top = clamp(Math.floor(l.top - my), 0, height);
  const right = clamp(Math.ceil(l.right + mx), 0, width);
  const bottom = clamp(Math.ceil(l.top + l.box.height + my), 0, height);
  return { x: left, y: top, w: right - left, h: bottom - top };
}

/** The floating tab, or one of its parts. */
export function drawBanner(
  ctx: Ctx2D,
  x: number,
  y: number,
  timeMs: number,
  width: number,
  height: number,
  logo: Logo,
  ink: WatermarkInk = "coral",
  part?: BannerPart,
): void {
  const { box, s, cy, left, top, pad, lockupH, lockupW, ready, dividerX, ctaX } = bannerLayout(x, y, width, height, logo);
  const dividerW = Math.max(1, s);
  const logoId = logoKey(logo, ready);
  const key = logoId === null ? null : JSON.stringify(["tab", left, top, box.width, box.height, s, lockupW, logoId]);

  ctx.save();
  if (part !== "lines") {
    drawStill(ctx, key, left, top, box.width, box.height, (c) => {
      drawPanel(c, left, top, box.width, box.height, 44 * s, Math.max(1, s));
      if (ready) c.drawImage(logo!, left + pad, cy - lockupH / 2, lockupW, lockupH);
      c.fillStyle = WM_HAIRLINE;
      c.fillRect(dividerX - dividerW / 2, cy - 44 * s, dividerW, 88 * s);
    });
  }
  if (part !== "still") {
    const a = watermarkAnimation(timeMs);
    drawCtaLines(ctx, ctaX, cy, 40 * s, s, a, ink);
    drawUnderline(ctx, ctaX, cy + 30 * s, 100 * s, 4 * s, a.underline, ink);
  }
  ctx.restore();
}

/** The card centred in the empty space above a vertical output's gameplay. */
export function drawVerticalBanner(
  ctx: Ctx2D,
  timeMs: number,
  width: number,
  height: number,
  logo: Logo,
  topSpaceFrac = 0.22,
  ink: WatermarkInk = "coral",
): void {
  const space = height * topSpaceFrac;
  const u = Math.min(width / 1080, (space * 0.84) / 330);
  const lockupH = 120 * u;
  const font = 50 * u;
  const gap = 26 * u;
  const padX = 64 * u;
  const padY = 44 * u;
  const underlineSpace = 28 * u;
  const { aspect, ready } = logoAspect(logo);
  const lockupW = lockupH * aspect;

  ctx.save();
  const contentW = Math.max(ctaWidth(ctx, font), lockupW);
  const contentH = lockupH + gap + font + underlineSpace;
  const panelW = Math.min(0.92 * width, contentW + 2 * padX);
  const panelH = contentH + 2 * padY;
  const px = (width - panelW) / 2;
  const py = (space - panelH) / 2;
  const logoId = logoKey(logo, ready);
  const key = logoId === null ? null : JSON.stringify(["card", px, py, panelW, panelH, u, lockupW, logoId]);
  drawStill(ctx, key, px, py, panelW, panelH, (c) => {
    drawPanel(c, px, py, panelW, panelH, 40 * u, Math.max(1, u));
    if (ready) c.drawImage(logo!, width / 2 - lockupW / 2, py + padY, lockupW, lockupH);
  });
  const ctaY = py + padY + lockupH + gap + font / 2;
  const a = watermarkAnimation(timeMs);
  drawCtaLines(ctx, width / 2, ctaY, font, u, a, ink);
  drawUnderline(ctx, width / 2, ctaY + font / 2 + 10 * u, 140 * u, 5 * u, a.underline, ink);
  ctx.restore();
}
