// Clip thumbnails are made in the webview: the first frame of a local clip
// (or a later one when it is black) decoded in a hidden video element, encoded as two JPEGs and handed to
// `save_thumbnail`. Decoding costs the game GPU time, so one decode runs at
// a time in the whole interface and the background pass waits while
// recording or hidden.

import { SvelteMap } from "svelte/reactivity";
import { assetUrl, isShellRuntime } from "../backend/shell";
import { errorDetail } from "../logging/log";
import { type CapturedFrame, type FrameCapture, readStored, type StoreOptions, writeStored } from "./base.svelte";
import type { Clip } from "./clips.svelte";
import { CloudStore } from "./cloud.svelte";

export const THUMB_TARGET_WIDTH = 1280;
export const THUMB_SMALL_WIDTH = 640;
const JPEG_QUALITY = 0.82;
const LOAD_TIMEOUT_MS = 20_000;
const BUSY_RECHECK_MS = 15_000;
const IDLE_TIMEOUT_MS = 5_000;
const NO_IDLE_WAIT_MS = 500;
const BETWEEN_UPGRADES_MS = 400;
/** Current: the first presented frame at 1280 px plus the small grid copy. */
const CURRENT_MARKER = "3";
const MARKER_PREFIX = "torvexd.thumbFrame.";

/** Mirrors the native side's name of the small copy. */
export function smallThumbPath(path: string): string {
  return path.endsWith(".jpg") ? `${path.slice(0, -4)}-sm.jpg` : `${path}-sm.jpg`;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function idle(): Promise<void> {
  const w = globalThis as { requestIdleCallback?: (cb: () => void, o: object) => number };
  if (typeof w.requestIdleCallback !== "function") return wait(NO_IDLE_WAIT_MS);
  return new Promise((resolve) => w.requestIdleCallback!(() => resolve(), { timeout: IDLE_TIMEOUT_MS }));
}

function scaled(video: HTMLVideoElement, target: number): { w: number; h: number } {
  const w = Math.min(target, video.videoWidth);
  return { w, h: Math.max(1, Math.round((w / video.videoWidth) * video.videoHeight)) };
}

function jpegBase64(canvas: HTMLCanvasElement): string {
  const url = canvas.toDataURL("image/jpeg", JPEG_QUALITY);
  return url.slice(url.indexOf(",") + 1);
}

function encodeFrame(video: HTMLVideoElement): CapturedFrame | null {
  if (!video.videoWidth || !video.videoHeight) return null;
  const full = document.createElement("canvas");
  const small = document.createElement("canvas");
  try {
    const f = scaled(video, THUMB_TARGET_WIDTH);
    const s = scaled(video, THUMB_SMALL_WIDTH);
    [full.width, full.height, small.width, small.height] = [f.w, f.h, s.w, s.h];
    full.getContext("2d")?.drawImage(video, 0, 0, f.w, f.h);
    const sctx = small.getContext("2d");
    if (sctx) {
      sctx.imageSmoothingEnabled = true;
      sctx.imageSmoothingQuality = "high";
      sctx.drawImage(full, 0, 0, s.w, s.h);
    }
    return { full: jpegBase64(full), small: jpegBase64(small) };
  } finally {
    // Pixel memory goes at once, not at the next collection.
    for (const c of [full, small]) c.width = c.height = 0;
  }
}

/** Mean 0–255 brightness of a small copy of the shown frame. */
function meanLuma(video: HTMLVideoElement): number {
  const c = document.createElement("canvas");
  c.width = 16;
  c.height = 9;
  try {
    const ctx = c.getContext("2d", { willReadFrequently: true });
    if (!ctx) return 255;
    ctx.drawImage(video, 0, 0, c.width, c.height);
    const px = ctx.getImageData(0, 0, c.width, c.height).data;
    let sum = 0;
    for (let i = 0; i < px.length; i += 4) sum += 0.299 * px[i]! + 0.587 * px[i + 1]! + 0.114 * px[i + 2]!;
    return sum / (px.length / 4);
  } finally {
    c.width = c.height = 0;
  }
}

// An edit's fade-in (at most 5 s) starts from black, so a near-black first
// frame gives way to one from later in the clip.
const NEAR_BLACK_LUMA = 16;
const AFTER_FADE_SEC = 6;

function frameFrom(src: string): Promise<CapturedFrame | null> {
  const video = document.createElement("video");
  video.crossOrigin = "anonymous";
  video.muted = true;
  video.preload = "auto";
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = new Promise<CapturedFrame | null>((resolve, reject) => {
    timer = setTimeout(() => reject(new Error("video load timed out")), LOAD_TIMEOUT_MS);
    video.onerror = () => reject(new Error("video failed to load"));
    // Seeking to 0 forces the first presented frame to decode.
    video.onloadeddata = () => {
      try {
        video.currentTime = 0;
      } catch {
        reject(new Error("video seek failed"));
      }
    };
    let retried = false;
    video.onseeked = () => {
      try {
        const later = Math.min(video.duration / 2, AFTER_FADE_SEC);
        if (!retried && video.videoWidth && Number.isFinite(later) && later > 0 && meanLuma(video) < NEAR_BLACK_LUMA) {
          retried = true;
          video.currentTime = later;
          return;
        }
        resolve(encodeFrame(video));
      } catch (error) {
        reject(error);
      }
    };
    video.src = src;
  });
  return frame.finally(() => {
    clearTimeout(timer);
    // Frees the decoder.
    video.removeAttribute("src");
    try {
      video.load();
    } catch {
      // Nothing more to free.
    }
  });
}

/** The default capture: the asset address, or a same-origin copy of the file
 * when the asset protocol tainted the canvas. */
export function videoFrameCapture(fetchFile: typeof fetch = fetch): FrameCapture {
  return async (address) => {
    try {
      return await frameFrom(address);
    } catch (error) {
      if ((error as { name?: string } | null)?.name !== "SecurityError") throw error;
    }
    const blob = await (await fetchFile(address)).blob();
    const url = URL.createObjectURL(blob);
    try {
      const frame = await frameFrom(url);
      if (!frame) throw new Error("thumbnail frame produced no data");
      return frame;
    } finally {
      URL.revokeObjectURL(url);
    }
  };
}

// One decode at a time for the whole interface.
let captureChain: Promise<unknown> = Promise.resolve();

function oneAtATime<T>(work: () => Promise<T>): Promise<T> {
  const next = captureChain.then(work, work);
  captureChain = next.catch(() => {});
  return next;
}

export abstract class ThumbnailStore extends CloudStore {
  /** Bumped whenever a clip's files are overwritten, so addresses change. */
  readonly thumbVersions = new SvelteMap<string, number>();
  private markers = new Map<string, string | null>();
  private knownCurrent = new Set<string>();
  private upgrading = new Set<string>();
  private upgradePass: Promise<void> | null = null;
  private readonly captureFrame: FrameCapture;

  constructor(options: StoreOptions = {}) {
    super(options);
    this.captureFrame = options.captureFrame ?? videoFrameCapture(options.fetch);
  }

  /** Read once per clip; an unreadable storage counts as no marker. */
  private marker(id: string): string | null {
    if (!this.markers.has(id)) this.markers.set(id, readStored(MARKER_PREFIX + id));
    return this.markers.get(id) ?? null;
  }

  thumbSrc(clip: Clip, size: "full" | "small" = "full"): string | null {
    if (isShellRuntime() && clip.thumbPath) {
      const path =
        size === "small" && this.marker(clip.id) === CURRENT_MARKER
          ? smallThumbPath(clip.thumbPath)
          : clip.thumbPath;
      const address = assetUrl(path);
      if (address) {
        const version = this.thumbVersions.get(clip.id);
        // The asset address carries its own query already.
        if (version === undefined) return address;
        return `${address}${address.includes("?") ? "&" : "?"}v=${version}`;
      }
    }
    return clip.thumbUrl ?? null;
  }

  /** Never throws; a failure leaves the fallback picture in place. */
  async generateThumbnail(clip: Clip, force = false): Promise<void> {
    if (!isShellRuntime() || !clip.localPath || (clip.thumbPath && !force)) return;
    const localPath = clip.localPath;
    try {
      const address = assetUrl(localPath);
      if (!address) throw new Error("no asset address for the clip file");
      const frame = await oneAtATime(() => this.captureFrame(address));
      if (!frame) throw new Error("video has no size");
      const backend = await this.resolveBackend();
      const path = await backend.saveThumbnail(clip.id, frame.full);
      await backend.saveThumbnail(clip.id, frame.small, "sm");
      this.updateClip(clip.id, { thumbPath: path });
      this.thumbVersions.set(clip.id, (this.thumbVersions.get(clip.id) ?? 0) + 1);
      this.knownCurrent.add(clip.id);
      this.markers.set(clip.id, CURRENT_MARKER);
      writeStored(MARKER_PREFIX + clip.id, CURRENT_MARKER);
    } catch (error) {
      console.warn(`Torvexd: thumbnail generation failed for ${clip.id}`, errorDetail(error));
    }
  }

  /** Never throws. */
  async upgradeThumbnail(clip: Clip): Promise<void> {
    if (!isShellRuntime() || !clip.localPath || !clip.thumbPath) return;
    if (this.knownCurrent.has(clip.id) || this.upgrading.has(clip.id)) return;
    if (this.marker(clip.id) === CURRENT_MARKER) {
      this.knownCurrent.add(clip.id);
      return;
    }
    this.upgrading.add(clip.id);
    try {
      await this.generateThumbnail(clip, true);
    } finally {
      this.upgrading.delete(clip.id);
    }
  }

  protected startThumbnailWork(): void {
    void (async () => {
      for (const clip of this.clipList.filter((c) => c.localPath && !c.thumbPath)) {
        await this.generateThumbnail(clip);
      }
      await this.runUpgradePass();
    })();
  }

  /** At most one pass at a time; it never runs while recording or hidden. */
  protected runUpgradePass(): Promise<void> {
    this.upgradePass ??= (async () => {
      const ids = this.clipList
        .filter((c) => c.localPath && c.thumbPath && this.marker(c.id) !== CURRENT_MARKER)
        .sort((a, b) => b.capturedAtMs - a.capturedAtMs)
        .map((c) => c.id);
      for (const id of ids) {
        while (this.recording || !this.frontendVisible) await wait(BUSY_RECHECK_MS);
        await idle();
        const clip = this.clipById(id);
        if (clip) await this.upgradeThumbnail(clip);
        await wait(BETWEEN_UPGRADES_MS);
      }
    })().finally(() => {
      this.upgradePass = null;
    });
    return this.upgradePass;
  }

  private needsSignedThumb(clip: Clip): boolean {
    return (
      clip.cloudSaved &&
      !clip.thumbPath &&
      clip.thumbUrl !== null &&
      clip.thumbUrl !== "" &&
      !/^https?:\/\//i.test(clip.thumbUrl)
    );
  }

  private async signThumb(id: string): Promise<void> {
    try {
      const backend = await this.resolveBackend();
      const url = await backend.cloudThumbnailUrl(id);
      this.updateClip(id, { thumbUrl: url });
    } catch (error) {
      console.warn(`Torvexd: cloud thumbnail address failed for ${id}`, errorDetail(error));
    }
  }

  protected fetchCloudThumbnailUrls(): void {
    if (!isShellRuntime()) return;
    void (async () => {
      for (const clip of this.clipList.filter((c) => this.needsSignedThumb(c))) {
        await this.signThumb(clip.id);
      }
    })();
  }

  protected refreshCloudThumbnailUrl(id: string): void {
    const clip = this.clipById(id);
    if (isShellRuntime() && clip && this.needsSignedThumb(clip)) void this.signThumb(id);
  }
}
