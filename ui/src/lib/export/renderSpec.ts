// The declarative description of one output: canvas, codec, duration, fade
// and the layers drawn back to front. The live preview and the export worker
// draw from the same spec, so the preview shows the file's pixels.

export type SourceFit = "fill" | "cover" | "cover-blur" | "contain";

/** A region in fractions of the canvas. */
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface SourceLayer {
  kind: "source";
  sourceId: string;
  fit: SourceFit;
  rect?: Rect;
}

export interface OverlayLayer {
  kind: "overlay";
  frameKey: string;
  x: number;
  y: number;
  scale: number;
  cornerRadius: number;
  opacity: number;
  startMs: number;
  endMs: number;
}

export interface WatermarkLayer {
  kind: "watermark";
  x: number;
  y: number;
  card?: boolean;
  topSpaceFrac?: number;
}

export interface TextLayer {
  kind: "text";
  overlay: TextOverlaySpec;
}

export type Layer = SourceLayer | OverlayLayer | WatermarkLayer | TextLayer;

export interface RenderSpec {
  schemaVersion: 1;
  output: { width: number; height: number; fps: number; codec: "avc1"; bitrateBps: number };
  durationSeconds: number;
  fade?: FadeSpec;
  layers: Layer[];
}

export interface FadeSpec {
  inSec: number;
  outSec: number;
}

export type CaptionBackground = "scrim" | "box" | "none";
export type AnimateIn = "pop" | "slide" | "typewriter" | boolean;

export interface CaptionStyle {
  sizeScale: number;
  uppercase: boolean;
  background: CaptionBackground;
  color: string;
  stroke?: number;
  strokeColor?: string;
  animateIn?: AnimateIn;
  fontFamily?: string;
  karaoke?: boolean;
  highlightColor?: string;
}

export const DEFAULT_CAPTION_STYLE: Readonly<CaptionStyle> = Object.freeze({
  sizeScale: 0.058,
  uppercase: true,
  background: "scrim",
  color: "#ffffff",
});

export interface CaptionWord {
  text: string;
  startMs: number;
  endMs: number;
}

export interface TextOverlaySpec {
  text: string;
  style: CaptionStyle;
  x: number;
  y: number;
  startMs?: number;
  endMs?: number;
  fadeInSec?: number;
  fadeOutSec?: number;
  words?: CaptionWord[];
}

export type MobileAspectRatio = "1:1" | "4:5" | "3:4" | "9:16";
export type VerticalFit = "fill" | "fit";

export interface CanvasSize {
  width: number;
  height: number;
}

export const VERTICAL: Readonly<CanvasSize> = Object.freeze({ width: 1080, height: 1920 });

export const MOBILE_CANVASES: Readonly<Record<MobileAspectRatio, Readonly<CanvasSize>>> = Object.freeze({
  "1:1": Object.freeze({ width: 1080, height: 1080 }),
  "4:5": Object.freeze({ width: 1080, height: 1350 }),
  "3:4": Object.freeze({ width: 1080, height: 1440 }),
  "9:16": VERTICAL,
});

/** Share of a mobile canvas's height kept above the gameplay for the card. */
export const VERTICAL_TOP_BAND = 0.22;

export type WatermarkPlacement = "tl" | "tr" | "bl" | "br" | "top-band";

export interface WatermarkPos {
  x: number;
  y: number;
}

export function cornerToXY(placement: string): WatermarkPos {
  switch (placement) {
    case "tl":
      return { x: 0.18, y: 0.13 };
    case "tr":
      return { x: 0.82, y: 0.13 };
    case "bl":
      return { x: 0.18, y: 0.87 };
    case "br":
      return { x: 0.82, y: 0.87 };
    default:
      return { x: 0.5, y: 0.13 };
  }
}

const FALLBACK_BITRATE_BPS = 16_000_000;

/** Headroom over the source so a second-generation encode looks the same. */
export function targetBitrateBps(sourceBps: number): number {
  const target = Math.round(sourceBps * 1.2);
  return Number.isFinite(target) && target > 0 ? target : FALLBACK_BITRATE_BPS;
}

// Worker protocol.

export interface ExportClip {
  sourceId: string;
  sourceInSec: number;
  sourceOutSec: number;
  audioGainDb: number;
  audioFadeInSec: number;
  audioFadeOutSec: number;
}

export interface ExportOverlay {
  clipId: string;
  sourceId: string;
  sourceInSec: number;
  sourceOutSec: number;
  timelineStartSec: number;
  x: number;
  y: number;
  scale: number;
  cornerRadius: number;
  opacity: number;
  audioGainDb: number;
  audioFadeInSec: number;
  audioFadeOutSec: number;
  muted: boolean;
}

export interface ExportAudio {
  sourceId: string;
  sourceInSec: number;
  sourceOutSec: number;
  timelineStartSec: number;
  gainDb: number;
  fadeInSec: number;
  fadeOutSec: number;
  trackIndex?: number;
}

export interface ExportIntent {
  vertical: boolean;
  watermark: WatermarkPos | null;
  verticalFit?: VerticalFit;
  mobileAspectRatio?: MobileAspectRatio;
  texts?: TextOverlaySpec[];
  /** Empty: the whole primary source as one untouched clip. */
  clips: ExportClip[];
  overlays: ExportOverlay[];
  audio: ExportAudio[];
  fadeInSec: number;
  fadeOutSec: number;
  /** 0: the total length of the clips. */
  outputDurationSec: number;
  audioMuted: boolean;
  untouchedAudio: boolean;
  maxBitrateBps?: number;
}

export type WatermarkInk = "coral" | "white";

export interface ExportAssets {
  logoUrl: string;
  ink?: WatermarkInk;
  fontUrl: string;
  captionFontUrls?: Record<string, string>;
}

export interface ExportRequestMsg {
  type: "export";
  intent: ExportIntent;
  sources: Record<string, ArrayBuffer>;
  primarySourceId: string;
  assets: ExportAssets;
  /** The page's count of cores: how many parts of the output are encoded at once follows from it. */
  cores?: number;
}

export type ExportStage = "demux" | "decode" | "encode" | "mux";

export type WorkerMsg =
  | { type: "progress"; stage: ExportStage; pct: number }
  | { type: "done"; output: ArrayBuffer; width: number; height: number; durationSeconds: number }
  | { type: "error"; message: string };

// Spec builders.

interface SpecParts {
  fps: number;
  durationSeconds: number;
  bitrateBps: number;
  watermark?: WatermarkPos | null;
  overlays?: OverlayLayer[];
  texts?: TextOverlaySpec[];
  fade?: FadeSpec;
}

export interface LandscapeSpecInput extends SpecParts {
  sourceId: string;
  width: number;
  height: number;
}

export interface VerticalSpecInput extends SpecParts {
  sourceId: string;
  aspectRatio?: MobileAspectRatio;
  fit: VerticalFit;
  sourceWidth?: number;
  sourceHeight?: number;
}

function spec(size: CanvasSize, parts: SpecParts, layers: Layer[]): RenderSpec {
  const out: RenderSpec = {
    schemaVersion: 1,
    output: { width: size.width, height: size.height, fps: parts.fps, codec: "avc1", bitrateBps: parts.bitrateBps },
    durationSeconds: parts.durationSeconds,
    layers,
  };
  if (parts.fade) out.fade = { inSec: parts.fade.inSec, outSec: parts.fade.outSec };
  return out;
}

const textLayers = (texts: TextOverlaySpec[] | undefined): TextLayer[] =>
  (texts ?? []).map((overlay) => ({ kind: "text", overlay }));

export function landscapeSpec(input: LandscapeSpecInput): RenderSpec {
  const layers: Layer[] = [{ kind: "source", sourceId: input.sourceId, fit: "fill" }];
  layers.push(...(input.overlays ?? []));
  if (input.watermark) layers.push({ kind: "watermark", x: input.watermark.x, y: input.watermark.y });
  layers.push(...textLayers(input.texts));
  return spec({ width: input.width, height: input.height }, input, layers);
}

export function verticalSpec(input: VerticalSpecInput): RenderSpec {
  const canvas = MOBILE_CANVASES[input.aspectRatio ?? "9:16"] ?? VERTICAL;
  const layers: Layer[] = [
    { kind: "source", sourceId: input.sourceId, fit: "cover-blur" },
    {
      kind: "source",
      sourceId: input.sourceId,
      fit: input.fit === "fit" ? "contain" : "cover",
      rect: { x: 0, y: VERTICAL_TOP_BAND, w: 1, h: 1 - VERTICAL_TOP_BAND },
    },
  ];
  layers.push(...(input.overlays ?? []));
  if (input.watermark) {
    layers.push({
      kind: "watermark",
      x: input.watermark.x,
      y: input.watermark.y,
      card: true,
      topSpaceFrac: cardSpace(canvas, input),
    });
  }
  layers.push(...textLayers(input.texts));
  return spec(canvas, input, layers);
}

/** Letterboxed gameplay sits lower, so the card centres in all the space above it. */
function cardSpace(canvas: CanvasSize, input: VerticalSpecInput): number {
  const sw = input.sourceWidth ?? 0;
  const sh = input.sourceHeight ?? 0;
  if (input.fit !== "fit" || !(sw > 0) || !(sh > 0)) return VERTICAL_TOP_BAND;
  const y0 = VERTICAL_TOP_BAND * canvas.height;
  const region = canvas.height - y0;
  const scale = Math.min(canvas.width / sw, region / sh);
  const videoHeight = sh * scale;
  return (y0 + (region - videoHeight) / 2) / canvas.height;
}
