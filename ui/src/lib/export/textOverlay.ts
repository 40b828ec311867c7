// Burned-in captions. Pure drawing from the caption and the output time, so a
// page canvas and a worker's OffscreenCanvas give the same frame.

import { captionFontSpec } from "./fonts";
import type { TextOverlaySpec } from "./renderSpec";

export type Ctx2D = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

export const SCRIM_FILL = "rgba(12,10,16,0.62)";
export const BOX_FILL = "#0b0a0f";
export const DEFAULT_OUTLINE = "#0b0a0f";
export const DEFAULT_HIGHLIGHT = "#ff6a5b";
export const TEXT_SHADOW = "rgba(0,0,0,0.55)";

export type Entrance = "pop" | "slide" | "typewriter" | null;

export function normalizeAnimateIn(value: unknown): Entrance {
  if (value === true) return "pop";
  if (value === "pop" || value === "slide" || value === "typewriter") return value;
  return null;
}

/** Both bounds inclusive; an absent bound is open. */
export function captionVisibleAt(caption: TextOverlaySpec, timeMs: number): boolean {
  if (caption.startMs !== undefined && timeMs < caption.startMs) return false;
  if (caption.endMs !== undefined && timeMs > caption.endMs) return false;
  return true;
}

// Segmenting every frame is wasteful; captions repeat their texts.
const GRAPHEME_CACHE_SIZE = 64;
const graphemeCache = new Map<string, string[]>();
let segmenter: Intl.Segmenter | null | undefined;

/** Sets `key` in a map kept to `limit` entries: the oldest goes first,
 * handed to `dropped` when given. */
export function keepBounded<K, V>(map: Map<K, V>, key: K, value: V, limit: number, dropped?: (value: V) => void): void {
  if (!map.has(key) && map.size >= limit) {
    const [oldest, gone] = map.entries().next().value!;
    map.delete(oldest);
    dropped?.(gone);
  }
  map.set(key, value);
}

/** User-perceived characters: a family emoji is one, never its UTF-16 units. */
export function graphemes(text: string): string[] {
  const hit = graphemeCache.get(text);
  if (hit) return hit;
  if (segmenter === undefined) {
    segmenter = typeof Intl.Segmenter === "function" ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;
  }
  const parts = segmenter ? Array.from(segmenter.segment(text), (s) => s.segment) : Array.from(text);
  keepBounded(graphemeCache, text, parts, GRAPHEME_CACHE_SIZE);
  return parts;
}

/** Graphemes shown t ms into a typewriter entrance: 1.2 s in all, at most 40 ms each. */
export function typewriterReveal(count: number, t: number): number {
  const per = Math.min(40, 1200 / Math.max(1, count));
  return Math.floor(Math.max(0, t) / per);
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

function wrap(ctx: Ctx2D, text: string, maxWidth: number): string[] {
  const lines: string[] = [];
  for (const paragraph of text.split(/\r?\n/)) {
    const words = paragraph.split(/\s+/).filter((w) => w.length > 0);
    if (words.length === 0) {
      lines.push("");
      continue;
    }
    let line = words[0]!;
    for (const word of words.slice(1)) {
      const wider = `${line} ${word}`;
      if (ctx.measureText(wider).width <= maxWidth) line = wider;
      else {
        lines.push(line);
        line = word;
      }
    }
    lines.push(line);
  }
  return lines;
}

interface Ink {
  color: string;
  outline: number;
  outlineColor: string;
  shadowBlur: number;
  shadowY: number;
}

function drawToken(ctx: Ctx2D, text: string, x: number, y: number, fill: string, ink: Ink): void {
  if (!text) return;
  if (ink.outline > 0) {
    ctx.lineJoin = "round";
    ctx.miterLimit = 2;
    ctx.lineWidth = ink.outline;
    ctx.strokeStyle = ink.outlineColor;
    ctx.strokeText(text, x, y);
  }
  ctx.shadowColor = TEXT_SHADOW;
  ctx.shadowBlur = ink.shadowBlur;
  ctx.shadowOffsetY = ink.shadowY;
  ctx.fillStyle = fill;
  ctx.fillText(text, x, y);
  ctx.shadowColor = "transparent";
  ctx.shadowBlur = 0;
  ctx.shadowOffsetY = 0;
}

const take = (text: string, n: number) => graphemes(text).slice(0, Math.max(0, n)).join("");

/** Everything a caption's pixels depend on at one time: drawn as it is, or
 * from its cached picture when it is the same as the last time. */
interface CaptionPlan {
  /** The measured layout's key: font set, font, spacing, wrap width and text. */
  layoutKey: string;
  W: number;
  H: number;
  font: string;
  spacing: string;
  fontSize: number;
  lineHeight: number;
  padX: number;
  padY: number;
  lines: string[];
  widths: number[];
  cx: number;
  cy: number;
  top: number;
  alpha: number;
  /** The pop entrance's scale about (cx, cy); 1 when none. */
  scale: number;
  revealed: number | null;
  words: boolean;
  active: number;
  ink: Ink;
  highlight: string;
  background: string;
}

/** The page's or the worker's font faces. */
function fontFaces(): FontFaceSet | undefined {
  if (typeof document !== "undefined") return document.fonts;
  return (globalThis as { fonts?: FontFaceSet }).fonts;
}

let faceLoads = 0;
let watchedFaces: FontFaceSet | undefined;

/** Names the state of the font set that measured text depends on, or null
 * while a face is loading (text measured then is in its fallback). A face
 * added changes the set's size; one that finishes loading, the count. */
export function fontSetKey(): string | null {
  const faces = fontFaces();
  if (!faces) return "0";
  if (watchedFaces !== faces && typeof faces.addEventListener === "function") {
    watchedFaces = faces;
    faces.addEventListener("loadingdone", () => faceLoads++);
  }
  return faces.status === "loading" ? null : `${faces.size}.${faceLoads}`;
}

interface Layout {
  lines: string[];
  widths: number[];
}

// Wrapping measures the text word by word: a caption keeps its layout for
// many frames, so it is kept, keyed on everything the measures depend on.
const LAYOUT_CACHE_SIZE = 64;
const layouts = new Map<string, Layout>();

function layoutOf(ctx: Ctx2D, key: string | null, text: string, font: string, spacing: string, maxWidth: number): Layout {
  const hit = key === null ? undefined : layouts.get(key);
  if (hit) return hit;
  ctx.save();
  ctx.font = font;
  ctx.letterSpacing = spacing;
  const lines = wrap(ctx, text, maxWidth);
  const layout = { lines, widths: lines.map((line) => ctx.measureText(line).width) };
  ctx.restore();
  if (key !== null) keepBounded(layouts, key, layout, LAYOUT_CACHE_SIZE);
  return layout;
}

function planCaption(ctx: Ctx2D, caption: TextOverlaySpec, width: number, height: number, timeMs?: number): CaptionPlan | null {
  const style = caption.style;
  let text = caption.text.trim();
  if (!text) return null;
  if (style.uppercase) text = text.toUpperCase();
  const W = Math.max(1, width);
  const H = Math.max(1, height);

  const fontSize = Math.max(12, Math.round(style.sizeScale * H));
  const gap = Math.round(fontSize * 0.22);
  const lineHeight = fontSize + gap;
  const padX = Math.round(fontSize * 0.42);
  const padY = Math.round(fontSize * 0.2);
  const font = captionFontSpec(style.fontFamily, fontSize);
  const spacing = `${-0.015 * fontSize}px`;
  const maxWidth = 0.88 * W - 2 * padX;
  const faces = fontSetKey();
  const layoutKey = `${faces ?? "loading"}\n${font}\n${spacing}\n${maxWidth}\n${text}`;
  const { lines, widths } = layoutOf(ctx, faces === null ? null : layoutKey, text, font, spacing, maxWidth);
  let alpha = 1;
  const timed = timeMs !== undefined;
  if (timed && (caption.fadeInSec ?? 0) > 0 && caption.startMs !== undefined) {
    alpha *= clamp((timeMs - caption.startMs) / (caption.fadeInSec! * 1000), 0, 1);
  }
  if (timed && (caption.fadeOutSec ?? 0) > 0 && caption.endMs !== undefined) {
    alpha *= clamp((caption.endMs - timeMs) / (caption.fadeOutSec! * 1000), 0, 1);
  }

  const blockHeight = lines.length * lineHeight - gap;
  const blockWidth = Math.max(0, ...widths) + 2 * padX;
  const halfW = Math.min(blockWidth / 2, W / 2);
  const halfH = Math.min(blockHeight / 2, H / 2);
  const cx = clamp(caption.x * W, halfW, W - halfW);
  const cy = clamp(caption.y * H, halfH, H - halfH);
  let top = cy - blockHeight / 2;

  const entrance = normalizeAnimateIn(style.animateIn);
  const t = timed && caption.startMs !== undefined ? Math.max(0, timeMs - caption.startMs) : null;
  let scale = 1;
  let revealed: number | null = null;
  if (entrance && t !== null) {
    const ease = (span: number) => 1 - Math.pow(1 - t / span, 3);
    if (entrance === "pop" && t < 240) {
      alpha *= Math.min(1, t / 120);
      scale = 0.7 + 0.3 * ease(240);
    } else if (entrance === "slide" && t < 280) {
      const e = ease(280);
      alpha *= e;
      top += (1 - e) * fontSize * 0.6;
    } else if (entrance === "typewriter") {
      const count = lines.reduce((sum, line) => sum + graphemes(line).length, 0);
      const shown = typewriterReveal(count, t);
      // Once all is shown the caption is drawn as without the entrance.
      if (shown < count) revealed = shown;
    }
  }

  const words = style.karaoke ? caption.words ?? [] : [];
  let active = -1;
  if (words.length > 0 && t !== null) {
    const rel = timeMs! - caption.startMs!;
    active = words.findIndex((w) => w.startMs <= rel && rel < w.endMs);
  }
  return {
    layoutKey,
    W,
    H,
    font,
    spacing,
    fontSize,
    lineHeight,
    padX,
    padY,
    lines,
    widths,
    cx,
    cy,
    top,
    alpha,
    scale,
    revealed,
    words: words.length > 0,
    active,
    ink: {
      color: style.color,
      outline: (style.stroke ?? 0) > 0 ? fontSize * style.stroke! : 0,
      outlineColor: style.strokeColor ?? DEFAULT_OUTLINE,
      shadowBlur: Math.round(fontSize * 0.18),
      shadowY: Math.round(fontSize * 0.04),
    },
    highlight: style.highlightColor ?? DEFAULT_HIGHLIGHT,
    background: style.background,
  };
}

function paintCaption(ctx: Ctx2D, plan: CaptionPlan): void {
  const { fontSize, lineHeight, padX, padY, lines, widths, cx, cy, top, ink } = plan;
  ctx.save();
  ctx.font = plan.font;
  ctx.textAlign = "center";
  ctx.textBaseline = "alphabetic";
  ctx.letterSpacing = plan.spacing;
  if (plan.scale !== 1) {
    ctx.translate(cx, cy);
    ctx.scale(plan.scale, plan.scale);
    ctx.translate(-cx, -cy);
  }
  ctx.globalAlpha *= plan.alpha;

  const revealed = plan.revealed ?? Number.POSITIVE_INFINITY;
  let budget = revealed;
  let wordIndex = 0;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    const lineWidth = widths[i]!;
    const lineWords = line.split(" ").filter((w) => w.length > 0);
    if (!line) continue;
    if (budget <= 0 && revealed !== Number.POSITIVE_INFINITY && i > 0 && !plan.words) break;
    const baseline = top + i * lineHeight + fontSize;
    const left = cx - lineWidth / 2;

    if (plan.background === "scrim" || plan.background === "box") {
      const h = fontSize + 1.5 * padY;
      const r = Math.min(h / 2, fontSize * (plan.background === "box" ? 0.16 : 0.32));
      ctx.fillStyle = plan.background === "box" ? BOX_FILL : SCRIM_FILL;
      ctx.beginPath();
      ctx.roundRect(left - padX, baseline - fontSize - padY * 0.5, lineWidth + 2 * padX, h, r);
      ctx.fill();
    }

    const lineCount = graphemes(line).length;
    if (plan.words) {
      ctx.textAlign = "left";
      const space = ctx.measureText(" ").width;
      let x = left;
      let lineBudget = budget;
      for (const word of lineWords) {
        const shown = lineBudget === Number.POSITIVE_INFINITY ? word : take(word, lineBudget);
        drawToken(ctx, shown, x, baseline, wordIndex === plan.active ? plan.highlight : ink.color, ink);
        lineBudget -= graphemes(word).length + 1;
        x += ctx.measureText(word).width + space;
        wordIndex++;
      }
      ctx.textAlign = "center";
    } else if (budget >= lineCount) {
      drawToken(ctx, line, cx, baseline, ink.color, ink);
    } else {
      ctx.textAlign = "left";
      drawToken(ctx, take(line, budget), left, baseline, ink.color, ink);
      ctx.textAlign = "center";
    }
    budget -= lineCount;
  }
  ctx.restore();
}

/** Pictures of still parts of a frame, newest last; the oldest goes first. */
export class PictureCache {
  private readonly kept = new Map<string, { image: CanvasImageSource; x: number; y: number }>();
  constructor(private readonly size: number) {}

  /** Draws the picture under `key` at whole pixels, painting it into a canvas
   * of the box first when it is not kept; false where no canvas can be made. */
  draw(ctx: Ctx2D, key: string, box: () => { x: number; y: number; w: number; h: number }, paint: (c: Ctx2D) => void): boolean {
    let picture = this.kept.get(key);
    if (picture) {
      this.kept.delete(key);
    } else {
      if (typeof OffscreenCanvas === "undefined") return false;
      const b = box();
      const canvas = new OffscreenCanvas(b.w, b.h);
      const pc = canvas.getContext("2d");
      if (!pc) return false;
      // A whole-pixel shift keeps every edge's antialiasing as drawn directly.
      pc.translate(-b.x, -b.y);
      paint(pc);
      // A bitmap is drawn as it is; a canvas is copied out each time it is drawn.
      picture = { image: typeof canvas.transferToImageBitmap === "function" ? canvas.transferToImageBitmap() : canvas, x: b.x, y: b.y };
    }
    keepBounded(this.kept, key, picture, this.size, ({ image }) => {
      if (typeof ImageBitmap !== "undefined" && image instanceof ImageBitmap) image.close();
    });
    ctx.drawImage(picture.image, picture.x, picture.y);
    return true;
  }
}

// A caption stays the same for many frames, and its shadowed text is the
// costliest part of a frame: its picture is kept and copied while it holds.
const pictures = new PictureCache(6);

/** The box the plan's pixels lie in: each line's ink and backing, widened by
 * its outline and shadow; canvas-clamped, in whole pixels. */
function pictureBox(ctx: Ctx2D, plan: CaptionPlan): { x: number; y: number; w: number; h: number } {
  const { fontSize, lineHeight, padX, padY, top, cx, ink } = plan;
  let x0 = Infinity;
  let x1 = -Infinity;
  let y0 = Infinity;
  let y1 = -Infinity;
  ctx.save();
  ctx.font = plan.font;
  ctx.letterSpacing = plan.spacing;
  ctx.textAlign = "left";
  ctx.textBaseline = "alphabetic";
  plan.lines.forEach((line, i) => {
    if (!line) return;
    const baseline = top + i * lineHeight + fontSize;
    const left = cx - plan.widths[i]! / 2;
    const m = ctx.measureText(line);
    // Words drawn one by one may end a little past the whole line's measure.
    x0 = Math.min(x0, left - m.actualBoundingBoxLeft, left - padX);
    x1 = Math.max(x1, left + m.actualBoundingBoxRight + fontSize * 0.1, left + plan.widths[i]! + padX);
    y0 = Math.min(y0, baseline - m.actualBoundingBoxAscent, baseline - fontSize - padY * 0.5);
    y1 = Math.max(y1, baseline + m.actualBoundingBoxDescent, baseline - fontSize + padY + fontSize);
  });
  ctx.restore();
  // A shadow's blur reaches three sigmas, 1.5 × its blur.
  const reach = Math.ceil(ink.outline / 2 + 1.5 * ink.shadowBlur + Math.abs(ink.shadowY) + 3);
  const left = Math.max(0, Math.floor(x0 - reach));
  const right = Math.min(plan.W, Math.ceil(x1 + reach));
  const upper = Math.max(0, Math.floor(y0 - reach));
  const lower = Math.min(plan.H, Math.ceil(y1 + reach));
  return { x: left, y: upper, w: Math.max(1, right - left), h: Math.max(1, lower - upper) };
}

/** No transform, alpha, blend or filter: a kept picture lands as drawn directly. */
export const plainState = (ctx: Ctx2D) =>
  ctx.globalAlpha === 1 && ctx.globalCompositeOperation === "source-over" && ctx.filter === "none" && ctx.getTransform().isIdentity;

/** What a still caption's picture depends on beyond its layout: the layout
 * key holds the font set, font, spacing, wrap width and text. */
const pictureKey = (p: CaptionPlan) =>
  JSON.stringify([p.W, p.H, p.cx, p.cy, p.top, p.words, p.active, p.background, p.highlight, p.ink.color, p.ink.outline, p.ink.outlineColor]) +
  p.layoutKey;

/** Draws a still caption from its kept picture; false when it is animating or cannot be kept. */
function paintFromPicture(ctx: Ctx2D, plan: CaptionPlan): boolean {
  if (typeof OffscreenCanvas === "undefined" || plan.alpha !== 1 || plan.scale !== 1 || plan.revealed !== null || !plainState(ctx)) return false;
  // A face still loading would leave a picture in its fallback; one added or
  // loaded later changes the layout's key, and so this one.
  if (plan.layoutKey.startsWith("loading\n")) return false;
  return pictures.draw(ctx, pictureKey(plan), () => pictureBox(ctx, plan), (pc) => paintCaption(pc, plan));
}

export function drawCaption(ctx: Ctx2D, caption: TextOverlaySpec, width: number, height: number, timeMs?: number): void {
  const plan = planCaption(ctx, caption, width, height, timeMs);
  if (plan && !paintFromPicture(ctx, plan)) paintCaption(ctx, plan);
}

/** The caption drawn stroke by stroke, never from a kept picture. */
export function drawCaptionDirect(ctx: Ctx2D, caption: TextOverlaySpec, width: number, height: number, timeMs?: number): void {
  const plan = planCaption(ctx, caption, width, height, timeMs);
  if (plan) paintCaption(ctx, plan);
}
