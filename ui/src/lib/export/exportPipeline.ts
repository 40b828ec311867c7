// The export worker's run: demux, decode, composite, encode and mux into an
// MP4 with its movie box first, all in memory.

import { BufferTarget, EncodedAudioPacketSource, EncodedPacket, EncodedVideoPacketSource, Mp4OutputFormat, Output } from "mediabunny";
import { aacDescription, audioDecoderConfig, decodeTrackPlanes } from "../editor/audioDecode";
import { mixAndEncodeAudio, MIX_BITRATE, type AudioTrackInput, type ExtraAudioTrack, type MixCodecs, type MixEncoder } from "./audioMix";
import { composite, tabsOnly, type FrameInput } from "./composite";
import { demuxSource, type DemuxedAudio, type DemuxedSource, type DemuxedVideo } from "./exportDemux";
import { CAPTION_FONTS, DEFAULT_FONT_ID, platformFaceLoader } from "./fonts";
import { FramePainter, FrameStream, OverlayFrames, PaintedStream, pause, RemotePainter, unreferenced } from "./frameStream";
import { startPainterWorker } from "./painterWorker";
import { inPart, leadIn, outputFrames, overlayReadFrom, partsFor, splitOutput, type OutputPart } from "./outputParts";
import { PlaneFrames, planesFit } from "./planeFrames";
import {
  landscapeSpec,
  targetBitrateBps,
  verticalSpec,
  type ExportClip,
  type ExportIntent,
  type ExportRequestMsg,
  type ExportStage,
  type OverlayLayer,
  type RenderSpec,
} from "./renderSpec";
import { avcCLengthSize, BT709_LIMITED, rewriteAvcCColour, rewriteInBandSps } from "./spsColour";
import { remoteOverPort, StandInAudioEncoder } from "./standInAudioEncoder";

export type LogLevel = "info" | "warn" | "error";

export type WorkerOut =
  | { type: "progress"; stage: ExportStage; pct: number }
  | { type: "log"; level: LogLevel; message: string }
  | { type: "done"; output: ArrayBuffer; width: number; height: number; durationSeconds: number }
  | { type: "error"; message: string; stack?: string };

export type Post = (msg: WorkerOut, transfer?: Transferable[]) => void;

export const ENCODER_CANDIDATES: readonly { codec: string; hardwareAcceleration: HardwareAcceleration }[] = [
  { codec: "avc1.640028", hardwareAcceleration: "prefer-hardware" },
  { codec: "avc1.4d0028", hardwareAcceleration: "prefer-hardware" },
  { codec: "avc1.42e02a", hardwareAcceleration: "prefer-software" },
];
const DECODER_PREFERENCES: readonly HardwareAcceleration[] = ["prefer-hardware", "prefer-software", "no-preference"];
const BT709: VideoColorSpaceInit = { primaries: "bt709", transfer: "bt709", matrix: "bt709", fullRange: false };
const QUEUE_LIMIT = 8;

/** Output bitrate: headroom over the source, under the intent's ceiling. */
export function exportBitrate(sourceBps: number, maxBitrateBps?: number): number {
  const target = targetBitrateBps(sourceBps);
  return maxBitrateBps !== undefined && maxBitrateBps > 0 ? Math.min(target, maxBitrateBps) : target;
}

export function sourceTiming(video: Pick<DemuxedVideo, "durationSeconds" | "samples">): { fullDuration: number; fps: number; bitrate: number } {
  const count = video.samples.length;
  const fullDuration = video.durationSeconds > 0 ? video.durationSeconds : count / 30;
  const fps = Math.max(1, Math.round(count / Math.max(fullDuration, 0.001)));
  const bytes = video.samples.reduce((n, s) => n + s.data.byteLength, 0);
  return { fullDuration, fps, bitrate: fullDuration > 0 ? Math.round((bytes * 8) / fullDuration) : 0 };
}

export const keyFrameInterval = (fps: number) => Math.max(1, Math.round(fps * 2));

/** The clips to render: the intent's, or the whole primary as one untouched clip. */
export function exportClips(intent: ExportIntent, primaryId: string, fullDuration: number): ExportClip[] {
  if (intent.clips.length > 0) return intent.clips;
  return [{ sourceId: primaryId, sourceInSec: 0, sourceOutSec: fullDuration, audioGainDb: 0, audioFadeInSec: 0, audioFadeOutSec: 0 }];
}

export function outputDuration(intent: ExportIntent, clips: readonly ExportClip[]): { videoTotal: number; duration: number } {
  const videoTotal = clips.reduce((t, c) => t + Math.max(0, c.sourceOutSec - c.sourceInSec), 0);
  return { videoTotal, duration: Math.max(0.001, intent.outputDurationSec > 0 ? intent.outputDurationSec : videoTotal) };
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const prefixed = (prefix: string) => (e: unknown) => new Error(prefix + errorText(e));
/** A decode failure names its source, so the page can say which file it was. */
const unreadable = (sourceId: string) => prefixed(`export decode: source ${sourceId} could not be read: `);

async function decoderConfig(video: DemuxedVideo): Promise<VideoDecoderConfig> {
  // H.264 and HEVC samples are length-prefixed, which only their configuration box describes; VP8, VP9 and AV1 need none.
  if (!video.description && /^(avc|hvc|hev)/.test(video.codec)) throw new Error("export: no codec configuration box (avcC/hvcC) found in the video track");
  const configs = DECODER_PREFERENCES.map((hardwareAcceleration) => {
    const config: VideoDecoderConfig = {
      codec: video.codec,
      codedWidth: video.codedWidth,
      codedHeight: video.codedHeight,
      hardwareAcceleration,
    };
    if (video.description) config.description = video.description;
    return config;
  });
  const supported = await supportedAll(configs, (c) => VideoDecoder.isConfigSupported(c));
  const config = configs.find((_, i) => supported[i]);
  if (!config) throw new Error(`export: this clip's video codec (${video.codec}) isn't supported for decoding on this system`);
  return config;
}

/** Which configurations the platform takes, all asked at once; a check that throws counts as unsupported. */
const supportedAll = <C>(configs: readonly C[], check: (c: C) => Promise<{ supported?: boolean }>) =>
  Promise.all(configs.map((c) => check(c).then((r) => !!r.supported, () => false)));

async function encoderConfig(width: number, height: number, bitrate: number, fps: number, log: (m: string) => void): Promise<VideoEncoderConfig> {
  const configs = ENCODER_CANDIDATES.map(
    (candidate): VideoEncoderConfig => ({ ...candidate, width, height, bitrate, framerate: fps, latencyMode: "quality", avc: { format: "avc" } }),
  );
  const supported = await supportedAll(configs, (c) => VideoEncoder.isConfigSupported(c));
  const config = configs.find((_, i) => supported[i]);
  if (!config) throw new Error(`export: no supported H.264 encoder config for ${width}x${height}`);
  if (config.hardwareAcceleration !== "prefer-hardware") {
    log(`[worker] hardware H.264 encode unavailable; falling back to ${config.codec} ${config.hardwareAcceleration}`);
  }
  return config;
}

/**
 * The encoder turns a canvas frame into full-range BT.709. Squeezed into
 * 16–235 first, the frame comes out as limited range, as the rewritten SPS
 * says: luma exactly, chroma at 219/224 of its span. One source-over fill does
 * it, x · (1 − a) + c · a with a = 36/255 and c · a = 16/255: the cheapest blend
 * there is, where a multiply and an add took a full pass each.
 */
const VIDEO_RANGE_FILL = "rgb(113.33 113.33 113.33 / 0.141176)";

function squeezeToVideoRange(ctx: OffscreenCanvasRenderingContext2D, width: number, height: number): void {
  ctx.save();
  ctx.globalAlpha = 1;
  ctx.globalCompositeOperation = "source-over";
  ctx.fillStyle = VIDEO_RANGE_FILL;
  ctx.fillRect(0, 0, width, height);
  ctx.restore();
}

/**
 * The canvases output frames are drawn on, taken in turn. The encoder holds a
 * frame's pixels until it has taken them in, and drawing again on a canvas
 * whose pixels it still holds first copies the whole canvas to fresh memory
 * (a few ms a frame, most of the compositing time): with a canvas for each
 * queued frame and spares, the turn comes back to one the encoder let go.
 */
class OutputCanvases {
  private readonly contexts: OffscreenCanvasRenderingContext2D[] = [];
  private turn = 0;

  constructor(
    private readonly width: number,
    private readonly height: number,
    private readonly count = QUEUE_LIMIT + 3,
  ) {
    this.contexts.push(this.create());
  }

  private create(): OffscreenCanvasRenderingContext2D {
    const ctx = new OffscreenCanvas(this.width, this.height).getContext("2d");
    if (!ctx) throw new Error("export: could not create a 2D context");
    return ctx;
  }

  next(): OffscreenCanvasRenderingContext2D {
    const at = this.turn++ % this.count;
    return (this.contexts[at] ??= this.create());
  }
}

/** An overlay that is drawn: its source, where it shows and its box. */
interface OverlayPlan {
  clipId: string;
  sourceId: string;
  video: DemuxedVideo;
  config: VideoDecoderConfig;
  boxW: number;
  boxH: number;
  startK: number;
  endK: number;
  inUs: number;
  outUs: number;
  startSec: number;
}

type VideoPacket = ReturnType<ReturnType<typeof colourSignalling>>;

/**
 * The parts' packets to the muxer in the output's order: the first part's as
 * they come, each later part's held until the parts before it have ended.
 */
export class OrderedPackets {
  private current = 0;
  private readonly held: VideoPacket[][] = [];
  private readonly ended = new Set<number>();

  constructor(private readonly send: (packet: EncodedPacket, meta?: EncodedVideoChunkMetadata) => void) {}

  add(part: number, packet: EncodedPacket, meta?: EncodedVideoChunkMetadata): void {
    if (part === this.current) this.send(packet, meta);
    else (this.held[part] ??= []).push({ packet, meta });
  }

  /** Every packet of `part` has been added. */
  end(part: number): void {
    this.ended.add(part);
    while (this.ended.has(this.current)) {
      this.current++;
      for (const { packet, meta } of (this.held[this.current] ?? []).splice(0)) this.send(packet, meta);
    }
  }
}

const bytesOf = (source: AllowSharedBufferSource): Uint8Array =>
  source instanceof Uint8Array ? source : ArrayBuffer.isView(source) ? new Uint8Array(source.buffer, source.byteOffset, source.byteLength) : new Uint8Array(source);

/** The encoder's SPS, in the avcC and in-band, signalled as BT.709, limited range. */
function colourSignalling() {
  let lengthSize = 4;
  return (chunk: EncodedVideoChunk, metadata?: EncodedVideoChunkMetadata) => {
    let meta = metadata;
    const config = metadata?.decoderConfig;
    if (config) {
      let description = config.description;
      if (description) {
        const avcc = bytesOf(description);
        lengthSize = avcCLengthSize(avcc);
        description = rewriteAvcCColour(avcc, BT709_LIMITED);
      }
      meta = { ...metadata, decoderConfig: { ...config, description, colorSpace: BT709 } };
    }
    const packet = EncodedPacket.fromEncodedChunk(chunk);
    const data = rewriteInBandSps(packet.data, lengthSize, BT709_LIMITED);
    return { packet: data === packet.data ? packet : packet.clone({ data }), meta };
  };
}

const trackInput = (sourceId: string, t: DemuxedAudio, durationSec = t.durationSeconds): AudioTrackInput => {
  const input: AudioTrackInput = {
    sourceId,
    samples: t.samples,
    timescale: t.timescale,
    rate: t.sampleRate,
    channels: t.channels,
    description: aacDescription(t.sampleRate, t.channels),
    durationSec,
  };
  if (t.decoder) input.decoder = t.decoder;
  return input;
};

/** A silent 48 kHz stereo master, for a primary without sound under added audio. */
const SILENT_PRIMARY: AudioTrackInput = { samples: [], timescale: 48000, rate: 48000, channels: 2, description: aacDescription(48000, 2), durationSec: 0 };

async function platformAacEncoder(rate: number, channels: number): Promise<boolean> {
  try {
    return typeof AudioEncoder !== "undefined" && !!(await AudioEncoder.isConfigSupported({ codec: "mp4a.40.2", sampleRate: rate, numberOfChannels: channels, bitrate: MIX_BITRATE })).supported;
  } catch {
    return false;
  }
}

/** The platform's AAC encoder when it has one, else the stand-in behind the page's port. */
function mixCodecs(platform: boolean, port: MessagePort | undefined): MixCodecs {
  return {
    decode: (t, frames) =>
      decodeTrackPlanes(
        {
          trackId: 0,
          timescale: t.timescale,
          sampleRate: t.rate,
          channels: t.channels,
          durationSeconds: t.durationSec,
          samples: t.samples.map((s) => ({ ...s, dts: s.cts, is_sync: true })),
          ...(t.decoder ? { decoder: t.decoder } : {}),
        },
        frames,
      ),
    createEncoder: (output, error): MixEncoder => {
      if (platform) return new AudioEncoder({ output, error });
      if (!port) throw new Error("no AAC encoder on this system");
      return new StandInAudioEncoder(output, error, remoteOverPort(port));
    },
    audioData: (init) => new AudioData(init),
    pause: () => pause(2),
  };
}

async function loadLogo(url: string, log: (level: LogLevel, m: string) => void): Promise<ImageBitmap | null> {
  try {
    const res = await fetch(url);
    if (res.ok) return await createImageBitmap(await res.blob());
    log("warn", `[worker] logo fetch failed ${res.status}`);
  } catch (e) {
    log("warn", `[worker] logo load failed: ${errorText(e)}`);
  }
  return null;
}

/** The logo and the faces the export draws with, all loaded at once; a failed load is only a warning. */
async function loadAssets(msg: ExportRequestMsg, intent: ExportIntent, log: (level: LogLevel, m: string) => void): Promise<ImageBitmap | null> {
  const faces = [
    platformFaceLoader("Bricolage Grotesque", msg.assets.fontUrl, "200 800").catch(() => log("warn", "[worker] font load failed; using system fallback")),
  ];
  const wanted = new Set((intent.texts ?? []).map((t) => t.style.fontFamily).filter((id) => id && id !== DEFAULT_FONT_ID));
  for (const font of CAPTION_FONTS) {
    const url = msg.assets.captionFontUrls?.[font.id];
    if (!wanted.has(font.id) || !url) continue;
    faces.push(platformFaceLoader(font.family, url, String(font.weight)).catch(() => log("warn", `[worker] caption font ${font.id} failed to load; using its fallback`)));
  }
  const [logo] = await Promise.all([loadLogo(msg.assets.logoUrl, log), ...faces]);
  return logo;
}

export async function runExport(msg: ExportRequestMsg & { encodePort?: MessagePort }, post: Post): Promise<void> {
  const log = (level: LogLevel, message: string) => post({ type: "log", level, message });
  const progress = (stage: ExportStage, pct: number) => post({ type: "progress", stage, pct });
  const intent = msg.intent;
  const primaryId = msg.primarySourceId;
  if (!msg.sources[primaryId]) throw new Error(`export: missing bytes for primary source ${primaryId}`);
  log("info", `[worker] start ${JSON.stringify({ sources: Object.keys(msg.sources), intent })}`);
  // The logo and the fonts load while the sources are read; a failed load is only a warning.
  const assetsLoaded = loadAssets(msg, intent, log);

  const demuxed = new Map<string, DemuxedSource>();
  for (const [id, bytes] of Object.entries(msg.sources)) {
    const source = await demuxSource(id, bytes, id === primaryId);
    if (id === primaryId && !source.video) throw new Error("export: clip has no video track");
    demuxed.set(id, source);
  }
  progress("demux", 100);
  const primary = demuxed.get(primaryId)!;
  const pv = primary.video!;
  const { fullDuration, fps, bitrate: sourceBps } = sourceTiming(pv);
  const clips = exportClips(intent, primaryId, fullDuration);
  const { videoTotal, duration } = outputDuration(intent, clips);
  const bitrate = exportBitrate(sourceBps, intent.maxBitrateBps);
  const srcW = pv.displayWidth || pv.codedWidth;
  const srcH = pv.displayHeight || pv.codedHeight;
  const overlayLayers: OverlayLayer[] = intent.overlays.map((o) => ({
    kind: "overlay",
    frameKey: o.clipId,
    x: o.x,
    y: o.y,
    scale: o.scale,
    cornerRadius: o.cornerRadius,
    opacity: o.opacity,
    startMs: Math.round(o.timelineStartSec * 1000),
    endMs: Math.round((o.timelineStartSec + o.sourceOutSec - o.sourceInSec) * 1000),
  }));
  const parts = { fps, durationSeconds: duration, bitrateBps: bitrate, watermark: intent.watermark, overlays: overlayLayers, texts: intent.texts, fade: { inSec: intent.fadeInSec, outSec: intent.fadeOutSec } };
  const spec: RenderSpec = intent.vertical
    ? verticalSpec({ ...parts, sourceId: "src", aspectRatio: intent.mobileAspectRatio, fit: intent.verticalFit ?? "fill", sourceWidth: srcW, sourceHeight: srcH })
    : landscapeSpec({ ...parts, sourceId: "src", width: srcW, height: srcH });
  const W = spec.output.width;
  const H = spec.output.height;
  // The platform's answers on codecs are asked for at once, while the fonts load.
  const encoderReady = encoderConfig(W, H, bitrate, fps, (m) => log("info", m));
  encoderReady.catch(() => undefined);
  const decoderConfigs = new Map<DemuxedVideo, Promise<VideoDecoderConfig>>();
  const configFor = (video: DemuxedVideo) => {
    let config = decoderConfigs.get(video);
    if (!config) {
      config = decoderConfig(video);
      config.catch(() => undefined);
      decoderConfigs.set(video, config);
    }
    return config;
  };
  for (const clip of clips) {
    const video = demuxed.get(clip.sourceId)?.video;
    if (video) void configFor(video);
  }

  // Overlays decode alongside the output, a frame or two at a time, in each part they show in.
  const overlays: OverlayPlan[] = [];
  for (const o of intent.overlays) {
    const source = demuxed.get(o.sourceId);
    if (!source) {
      log("warn", `[worker] overlay source missing; skipping ${o.clipId}`);
      continue;
    }
    if (!source.video) continue;
    try {
      const v = source.video;
      const boxW = Math.max(2, Math.round(o.scale * W));
      const vw = v.displayWidth || 16;
      const vh = v.displayHeight || 9;
      const length = o.sourceOutSec - o.sourceInSec;
      overlays.push({
        clipId: o.clipId,
        sourceId: o.sourceId,
        video: v,
        config: await configFor(v),
        boxW,
        boxH: Math.max(2, Math.round((boxW * vh) / vw)),
        startK: Math.round(o.timelineStartSec * fps),
        endK: Math.round((o.timelineStartSec + length) * fps),
        inUs: Math.round(o.sourceInSec * 1_000_000),
        outUs: Math.round(o.sourceOutSec * 1_000_000),
        startSec: o.timelineStartSec,
      });
    } catch (e) {
      log("warn", `[worker] overlay render failed; skipping ${o.clipId}: ${errorText(e)}`);
    }
  }
  for (const clip of clips) if (!demuxed.get(clip.sourceId)?.video) log("warn", `[worker] clip source missing; black gap for ${clip.sourceId}`);

  const target = new BufferTarget();
  const output = new Output({ format: new Mp4OutputFormat({ fastStart: "in-memory" }), target });
  const videoOut = new EncodedVideoPacketSource("avc");
  output.addVideoTrack(videoOut);
  const firstAudio = primary.audio[0] ?? null;
  const extraTracks = extraAudioTracks(intent, demuxed, log);
  const withAudio = !!firstAudio || extraTracks.length > 0 || clipsWithOwnSound(clips, primaryId, demuxed);
  const audioOut = withAudio ? new EncodedAudioPacketSource("aac") : null;
  if (audioOut) output.addAudioTrack(audioOut);
  await output.start();

  let muxing: Promise<void> = Promise.resolve();
  let failure: Error | null = null;
  const fail = (e: Error) => (failure ??= e);
  const totalFrames = Math.max(1, Math.round(duration * fps));
  const keyEvery = keyFrameInterval(fps);
  let encoded = 0;
  let composited = 0;
  const signalled = colourSignalling();
  const muxed = (add: () => Promise<void>) => {
    muxing = muxing.then(add).catch((e) => void fail(prefixed("export mux: ")(e)));
  };
  // Sound copied as it is (only when it is the AAC the output track holds)
  // goes in beside the video up to each video packet's time, so the file is
  // interleaved and the copy costs nothing at the end.
  const copiedAudio =
    audioOut && firstAudio && !firstAudio.decoder && intent.untouchedAudio && !intent.audioMuted && extraTracks.length === 0 ? audioCopy(audioOut, firstAudio, muxed) : null;
  const ordered = new OrderedPackets((packet, meta) => {
    muxed(() => videoOut.add(packet, meta));
    copiedAudio?.upTo(packet.timestamp);
  });

  // Started for the first frame that is painted: frames built on their own planes need none.
  let remote: RemotePainter | null | undefined;
  const painterRemote = () => {
    if (remote === undefined) {
      const worker = startPainterWorker();
      remote = worker ? new RemotePainter(worker) : null;
    }
    return remote;
  };
  const check = () => {
    if (failure) throw failure;
  };
  const overlayAt = (k: number) => overlays.some((o) => k >= o.startK && k < o.endK);
  /** The tab when it is all that is drawn over the source at `outUs`. Two
   * tabs are left to the canvas: their parts are laid over still first, then lines. */
  const tabsAt = (outUs: number) => {
    const tabs = overlayAt(Math.round((outUs / 1_000_000) * fps)) ? null : tabsOnly(spec, outUs / 1000);
    return tabs && tabs.length <= 1 ? tabs : null;
  };
  const frameUs = Math.round(1_000_000 / fps);
  const frames = outputFrames(clips, (id) => demuxed.get(id)?.video ?? undefined, fps, videoTotal, duration);
  const { times } = frames;
  const outputParts = splitOutput(times, keyEvery, partsFor(msg.cores ?? 1), (frame) => leadIn(frames, frame, unreferenced));
  log("info", `[worker] parts ${JSON.stringify(outputParts.map((p) => [p.first, p.end]))}`);

  // Decoding starts at once; the first frame drawn waits for the encoder's
  // setup and for the logo and fonts, which load meanwhile.
  const drawing = Promise.all([encoderReady, assetsLoaded]).then(([encoderSetup, logo]) => {
    const assets = { logo, ink: msg.assets.ink ?? "coral" } as const;
    const planeRemote = () => {
      const painter = painterRemote();
      return painter?.usable ? painter : null;
    };
    return { encoderSetup, assets, planeFrames: new PlaneFrames(W, H, assets, planeRemote) };
  });
  drawing.catch(() => undefined);

  /** One part of the output, rendered and encoded on its own encoder; its packets go to `ordered` as `index`. */
  const renderPart = (part: OutputPart, index: number) =>
    renderOne(part, index).catch((e: unknown) => {
      // The other parts stop at their next frame.
      fail(e instanceof Error ? e : new Error(String(e)));
      throw e;
    });
  const renderOne = async (part: OutputPart, index: number) => {
    const canvases = new OutputCanvases(W, H);
    const frameMap: Record<string, FrameInput | undefined> = {};
    const painter = new FramePainter();
    const kFrom = part.first < times.length ? Math.round((times[part.first]! / 1_000_000) * fps) : 0;
    const kTo = part.end > part.first ? Math.round((times[part.end - 1]! / 1_000_000) * fps) + 1 : 0;
    const shown: { plan: OverlayPlan; frames: OverlayFrames }[] = [];
    let count = 0;
    const encoder = new VideoEncoder({
      output: (chunk, metadata) => {
        const { packet, meta } = signalled(chunk, metadata);
        ordered.add(index, packet, meta);
        encoded++;
        if (encoded % 10 === 0 || encoded === totalFrames) progress("encode", Math.min(100, Math.round((encoded / totalFrames) * 100)));
      },
      error: (e) => fail(prefixed("export encode: ")(e)),
    });
    let setup: Awaited<typeof drawing> | null = null;
    // The encoder sets itself up while the first frames decode and the logo
    // loads; a failure here is met again, and reported, at the first frame.
    encoderReady
      .then((config) => {
        if (encoder.state === "unconfigured") encoder.configure(config);
      })
      .catch(() => undefined);
    try {
      for (const plan of overlays) {
        const fromK = Math.max(plan.startK, kFrom);
        if (fromK >= Math.min(plan.endK, kTo)) continue;
        try {
          const readFrom = overlayReadFrom(plan.video, plan.inUs, plan.inUs + Math.round((fromK / fps - plan.startSec) * 1_000_000));
          const stream = new FrameStream(plan.video, plan.config, readFrom, plan.outUs, unreadable(plan.sourceId));
          shown.push({ plan, frames: new OverlayFrames(stream, plan.boxW, plan.boxH) });
        } catch (e) {
          log("warn", `[worker] overlay render failed; skipping ${plan.clipId}: ${errorText(e)}`);
        }
      }
      const setOverlays = async (k: number) => {
        for (const { plan, frames } of shown) {
          if (k < plan.startK || k >= plan.endK) {
            frameMap[plan.clipId] = undefined;
            continue;
          }
          const bitmap = await frames.at(plan.inUs + Math.round((k / fps - plan.startSec) * 1_000_000));
          frameMap[plan.clipId] = bitmap ? { image: bitmap, width: bitmap.width, height: bitmap.height } : undefined;
        }
      };
      /** Emits the output frame at `outUs`; `source`, a decoded frame left unpainted, is built on as it is. */
      const emit = async (outUs: number, durationUs: number, source?: VideoFrame) => {
        if (!setup) {
          setup = await drawing;
          if (encoder.state === "unconfigured") encoder.configure(setup.encoderSetup);
        }
        const { assets, planeFrames } = setup;
        await setOverlays(Math.round((outUs / 1_000_000) * fps));
        const init = { timestamp: Math.max(0, Math.round(outUs)), duration: durationUs };
        const tabs = source ? tabsAt(outUs) : null;
        let frame: VideoFrame;
        if (source && tabs) {
          frame = await planeFrames.frame(source, tabs, outUs / 1000, init);
        } else {
          const ctx = canvases.next();
          composite(ctx, frameMap, spec, outUs / 1000, assets);
          squeezeToVideoRange(ctx, W, H);
          frame = new VideoFrame(ctx.canvas, init);
        }
        try {
          encoder.encode(frame, { keyFrame: (part.first + count) % keyEvery === 0 });
        } finally {
          frame.close();
        }
        count++;
        composited++;
        while (encoder.encodeQueueSize > QUEUE_LIMIT && !failure) await pause(3);
        check();
      };

      let baseSec = 0;
      for (const clip of clips) {
        const length = Math.max(0, clip.sourceOutSec - clip.sourceInSec);
        const video = demuxed.get(clip.sourceId)?.video;
        const inUs = Math.round(clip.sourceInSec * 1_000_000);
        const outUs = Math.round(clip.sourceOutSec * 1_000_000);
        const toOutput = baseSec * 1_000_000 - inUs;
        baseSec += length;
        // Its frames lie in [in − 1 µs, out − 1 µs) of the source; read only what falls in this part.
        if (!video || outUs - 1 + toOutput <= part.fromUs || inUs - 1 + toOutput >= part.toUs) continue;
        const readIn = Math.max(inUs, part.fromUs - toOutput);
        const readOut = Math.min(outUs, part.toUs - toOutput);
        // Frames under nothing but the tabs skip the painter: their planes are the output's.
        const wanted = (f: VideoFrame) => !(planesFit(f, W, H) && tabsAt(toOutput + f.timestamp));
        const decoded = new FrameStream(video, await configFor(video), readIn, readOut, unreadable(clip.sourceId));
        const stream = new PaintedStream(decoded, painter, painterRemote, undefined, wanted);
        try {
          for (let frame = await stream.take(); frame; frame = await stream.take()) {
            try {
              // The frame at the out-point opens the next clip (or lies past the
              // track): emitting it here too would repeat that output time.
              if (frame.timestamp >= outUs - 1 || !inPart(part, toOutput + frame.timestamp)) continue;
              frameMap.src = { image: frame.image, width: frame.displayWidth, height: frame.displayHeight, opaque: frame.opaque };
              await emit(toOutput + frame.timestamp, frame.duration ?? frameUs, frame.frame);
            } finally {
              frame.close();
            }
          }
        } finally {
          stream.close();
        }
      }
      // Past the track's end: black under the overlays, watermark and captions.
      frameMap.src = undefined;
      const endUs = Math.round(videoTotal * 1_000_000);
      const durationUs = duration * 1_000_000;
      if (durationUs > endUs + 1) for (let t = endUs; t < durationUs; t += frameUs) if (inPart(part, t)) await emit(t, frameUs);
      if (encoder.state === "configured") await encoder.flush();
      check();
      ordered.end(index);
    } finally {
      for (const { frames } of shown) frames.close();
      if (encoder.state !== "closed") encoder.close();
    }
  };

  try {
    const settled = await Promise.allSettled(outputParts.map((part, index) => renderPart(part, index)));
    for (const s of settled) if (s.status === "rejected") throw failure ?? s.reason;
    check();
  } catch (e) {
    throw failure ?? e;
  } finally {
    remote?.close();
  }
  await muxing;
  check();
  log("info", `[worker] video done ${JSON.stringify({ composited, encoded })}`);

  if (audioOut) {
    progress("mux", 0);
    let first = true;
    const add = (chunk: EncodedAudioChunk, metadata?: EncodedAudioChunkMetadata) => {
      const packet = EncodedPacket.fromEncodedChunk(chunk);
      const meta = first ? metadata : undefined;
      first = false;
      muxed(() => audioOut.add(packet, meta));
    };
    if (copiedAudio) {
      copiedAudio.upTo(Infinity);
    } else {
      const master = firstAudio ? trackInput(primaryId, firstAudio) : SILENT_PRIMARY;
      const codecs = mixCodecs(await platformAacEncoder(master.rate, master.channels), msg.encodePort);
      const clipAudio: Record<string, AudioTrackInput | null> = {};
      for (const [id, source] of demuxed) clipAudio[id] = source.audio[0] ? trackInput(id, source.audio[0]) : null;
      await mixAndEncodeAudio({
        primary: master,
        clipAudio,
        primarySourceId: primaryId,
        clips,
        outputDurationSec: duration,
        muted: intent.audioMuted,
        extraTracks,
        onChunk: add,
        codecs,
      });
    }
    await muxing;
    check();
  }
  await output.finalize();
  const bytes = target.buffer!;
  post({ type: "done", output: bytes, width: W, height: H, durationSeconds: spec.durationSeconds }, [bytes]);
  log("info", `[worker] done ${bytes.byteLength} bytes`);
}

/** Copies an AAC track's packets into the output's audio track, in order, up to a time asked for. */
function audioCopy(out: EncodedAudioPacketSource, track: DemuxedAudio, muxed: (add: () => Promise<void>) => void): { upTo(sec: number): void } {
  const decoderConfig = audioDecoderConfig(track);
  const { samples } = track;
  let next = 0;
  return {
    upTo(sec: number) {
      for (; next < samples.length && samples[next]!.cts / track.timescale <= sec; next++) {
        const s = samples[next]!;
        const packet = new EncodedPacket(s.data, "key", s.cts / track.timescale, s.duration / track.timescale);
        const meta = next === 0 ? { decoderConfig } : undefined;
        muxed(() => out.add(packet, meta));
      }
    },
  };
}

/** Whether a magnetic clip from another source brings sound of its own. */
function clipsWithOwnSound(clips: readonly ExportClip[], primaryId: string, demuxed: Map<string, DemuxedSource>): boolean {
  return clips.some((c) => c.sourceId !== primaryId && (demuxed.get(c.sourceId)?.audio.length ?? 0) > 0);
}

function extraAudioTracks(intent: ExportIntent, demuxed: Map<string, DemuxedSource>, log: (level: LogLevel, m: string) => void): ExtraAudioTrack[] {
  const out: ExtraAudioTrack[] = [];
  const usable = (t: DemuxedAudio | undefined) => (t && t.sampleRate > 0 && t.channels > 0 ? t : undefined);
  for (const o of intent.overlays) {
    const track = usable(demuxed.get(o.sourceId)?.audio[0]);
    if (o.muted || o.audioGainDb <= -60 || !track) continue;
    out.push({
      ...trackInput(o.sourceId, track, track.durationSeconds || o.sourceOutSec),
      segments: [{ sourceInSec: o.sourceInSec, sourceOutSec: o.sourceOutSec, timelineStartSec: o.timelineStartSec, gainDb: o.audioGainDb, fadeInSec: o.audioFadeInSec, fadeOutSec: o.audioFadeOutSec }],
    });
  }
  for (const a of intent.audio) {
    const source = demuxed.get(a.sourceId);
    if (!source) {
      log("warn", `[worker] audio source missing; skipping ${a.sourceId}`);
      continue;
    }
    const track = usable((a.trackIndex ? source.audio[a.trackIndex] : undefined) ?? source.audio[0]);
    if (!track) continue;
    out.push({
      ...trackInput(a.sourceId, track, track.durationSeconds || a.sourceOutSec),
      segments: [{ sourceInSec: a.sourceInSec, sourceOutSec: a.sourceOutSec, timelineStartSec: a.timelineStartSec, gainDb: a.gainDb, fadeInSec: a.fadeInSec, fadeOutSec: a.fadeOutSec }],
    });
  }
  return out;
}
