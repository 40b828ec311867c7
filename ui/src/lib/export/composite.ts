// One output frame from a render spec, the current frames and the output
// time. No DOM access, so the same code draws the page's preview canvas and
// every exported frame on a worker's OffscreenCanvas.

import { VERTICAL_TOP_BAND, type Rect, type RenderSpec, type SourceFit, type WatermarkInk, type WatermarkLayer } from "./renderSpec";
import { captionVisibleAt, drawCaption, type Ctx2D } from "./textOverlay";
import { drawBanner, drawVerticalBanner, type Logo } from "./watermarkBanner";

export interface FrameInput {
  image: CanvasImageSource;
  width: number;
  height: number;
  /** No pixel of the image is transparent (a decoded video frame). */
  opaque?: boolean;
}

/** "src" holds the magnetic track's frame; overlays sit under their frame keys. */
export type FrameMap = Record<string, FrameInput | undefined> | Map<string, FrameInput>;

export interface CompositeAssets {
  logo: Logo;
  ink: WatermarkInk;
}

const frameOf = (frames: FrameMap, key: string) => (frames instanceof Map ? frames.get(key) : frames[key]);

/** The frame scaled and centred in `r`. A shaped cover is a pattern fill of
 * the shape: clip edges are antialiased differently on page and worker canvases. */
function drawFitted(
  ctx: Ctx2D,
  frame: FrameInput,
  r: Rect,
  fit: SourceFit,
  canvasWidth: number,
  shape?: (ctx: Ctx2D) => void,
): void {
  const fw = Math.max(1, frame.width);
  const fh = Math.max(1, frame.height);
  if (fit === "fill") {
    ctx.drawImage(frame.image, r.x, r.y, r.w, r.h);
    return;
  }
  const scale = fit === "contain" ? Math.min(r.w / fw, r.h / fh) : Math.max(r.w / fw, r.h / fh);
  const w = fw * scale;
  const h = fh * scale;
  const x = r.x + (r.w - w) / 2;
  const y = r.y + (r.h - h) / 2;
  if (fit === "contain") {
    ctx.drawImage(frame.image, x, y, w, h);
    return;
  }
  if (fit === "cover-blur") {
    // Blurred whole, then clipped: the cropped sides keep their picture to the edge.
    ctx.save();
    ctx.beginPath();
    ctx.rect(r.x, r.y, r.w, r.h);
    ctx.clip();
    ctx.filter = `blur(${Math.round(canvasWidth * 0.02)}px)`;
    ctx.drawImage(frame.image, x, y, w, h);
    ctx.restore();
    return;
  }
  if (!shape) {
    // The covered part of the frame, cropped at the source: no clip needed.
    ctx.drawImage(frame.image, (r.x - x) / scale, (r.y - y) / scale, r.w / scale, r.h / scale, r.x, r.y, r.w, r.h);
    return;
  }
  // The shape lies inside the scaled frame, so tiling never shows; it is the
  // cheaper pattern to sample, and edge pixels blend with image, not with nothing.
  const pattern = ctx.createPattern(frame.image, "repeat");
  if (!pattern) return;
  // The frame map gives each image's intrinsic size, the pattern's unit.
  pattern.setTransform(new DOMMatrix([scale, 0, 0, scale, x, y]));
  ctx.save();
  ctx.fillStyle = pattern;
  ctx.beginPath();
  shape(ctx);
  ctx.fill();
  ctx.restore();
}

/** The first layer is an opaque source frame drawn over the whole canvas,
 * so the black beneath it would never show. */
function sourceCoversCanvas(frames: FrameMap, spec: RenderSpec): boolean {
  const first = spec.layers[0];
  if (first?.kind !== "source" || (first.fit !== "fill" && first.fit !== "cover")) return false;
  const r = first.rect;
  if (r && (r.x > 0 || r.y > 0 || r.x + r.w < 1 || r.y + r.h < 1)) return false;
  return frameOf(frames, first.sourceId)?.opaque === true;
}

export function composite(
  ctx: Ctx2D,
  frames: FrameMap,
  spec: RenderSpec,
  timeMs: number,
  assets?: CompositeAssets,
): void {
  const W = ctx.canvas.width;
  const H = ctx.canvas.height;
  ctx.save();
  ctx.globalAlpha = 1;
  if (!sourceCoversCanvas(frames, spec)) {
    ctx.fillStyle = "#000000";
    ctx.fillRect(0, 0, W, H);
  }

  for (const layer of spec.layers) {
    switch (layer.kind) {
      case "source": {
        const frame = frameOf(frames, layer.sourceId);
        if (!frame) break;
        const r = layer.rect
          ? { x: layer.rect.x * W, y: layer.rect.y * H, w: layer.rect.w * W, h: layer.rect.h * H }
          : { x: 0, y: 0, w: W, h: H };
        drawFitted(ctx, frame, r, layer.fit, W);
        break;
      }
      case "overlay": {
        const frame = frameOf(frames, layer.frameKey);
        if (!frame || timeMs < layer.startMs - 1 || timeMs >= layer.endMs) break;
        const w = Math.max(1, layer.scale * W);
        const h = Math.max(1, (w * frame.height) / Math.max(1, frame.width));
        const box = { x: layer.x * W - w / 2, y: layer.y * H - h / 2, w, h };
        ctx.save();
        ctx.globalAlpha = Math.min(1, Math.max(0, layer.opacity));
        const radius = layer.cornerRadius > 0 ? Math.min(w, h) * Math.min(0.5, layer.cornerRadius) : 0;
        drawFitted(ctx, frame, box, "cover", W, radius > 0 ? (c) => c.roundRect(box.x, box.y, w, h, radius) : undefined);
        ctx.restore();
        break;
      }
      case "watermark":
        if (layer.card) {
          drawVerticalBanner(ctx, timeMs, W, H, assets?.logo, layer.topSpaceFrac ?? VERTICAL_TOP_BAND, assets?.ink);
        } else {
          drawBanner(ctx, layer.x, layer.y, timeMs, W, H, assets?.logo, assets?.ink);
        }
        break;
      case "text":
        if (captionVisibleAt(layer.overlay, timeMs)) drawCaption(ctx, layer.overlay, W, H, timeMs);
        break;
    }
  }

  const fade = fadeAlpha(spec, timeMs);
  if (fade > 0.001) {
    ctx.globalAlpha = Math.min(1, fade);
    ctx.fillStyle = "#000000";
    ctx.fillRect(0, 0, W, H);
  }
  ctx.restore();
}

/** How much black the fades lay over the frame at `timeMs`. */
function fadeAlpha(spec: RenderSpec, timeMs: number): number {
  const fade = spec.fade;
  if (!fade || (fade.inSec <= 0 && fade.outSec <= 0)) return 0;
  const t = timeMs / 1000;
  let a = 0;
  if (fade.inSec > 0 && t < fade.inSec) a = Math.max(a, 1 - t / fade.inSec);
  const left = spec.durationSeconds - t;
  if (fade.outSec > 0 && left < fade.outSec) a = Math.max(a, 1 - left / fade.outSec);
  return a;
}

/**
 * The tabs, when all `composite` draws at `timeMs` is one source frame filling
 * the canvas as it is with floating tabs over it; null when anything else is
 * drawn (an overlay in its time, a caption, a fade, a card, a fitted source).
 */
export function tabsOnly(spec: RenderSpec, timeMs: number): WatermarkLayer[] | null {
  const [first, ...rest] = spec.layers;
  if (first?.kind !== "source" || (first.fit !== "fill" && first.fit !== "cover")) return null;
  const r = first.rect;
  if (r && (r.x !== 0 || r.y !== 0 || r.w !== 1 || r.h !== 1)) return null;
  if (fadeAlpha(spec, timeMs) > 0.001) return null;
  const tabs: WatermarkLayer[] = [];
  for (const layer of rest) {
    switch (layer.kind) {
      case "source":
        return null;
      case "overlay":
        if (timeMs >= layer.startMs - 1 && timeMs < layer.endMs) return null;
        break;
      case "watermark":
        if (layer.card) return null;
        tabs.push(layer);
        break;
      case "text":
        if (captionVisibleAt(layer.overlay, timeMs)) return null;
        break;
    }
  }
  return tabs;
}
