// The interface's clip record, built from the catalog's records and fresh
// saves; native dates and the one relative-time scale; loading the local
// library with retries, merging the cloud library, selection and the
// streamed preview of cloud-only clips.

import type { ClipRecord, SavedClip, TimeValue } from "../backend/types";
import { isShellRuntime } from "../backend/shell";
import { errorDetail } from "../logging/log";
import { errorText, thumbHue } from "../errors/recordingError";
import { type CaptureSource, libraryLog, type StoreOptions } from "./base.svelte";
import { SettingsStore } from "./settings.svelte";

export interface Clip {
  id: string;
  title: string;
  game: string;
  duration: string;
  size: string;
  sizeBytes: number;
  resolution: string;
  fps: number;
  capturedAt: string;
  capturedAbs: string;
  capturedAtMs: number;
  capturedAgeHours: number;
  thumbHue: number;
  local: boolean;
  cloudSaved: boolean;
  cloudSyncing: boolean;
  starred: boolean;
  shareCount: number;
  views: number;
  shareUrl: string | null;
  shareExpiresAt: string | null;
  localPath: string | null;
  playbackPath: string | null;
  thumbPath: string | null;
  thumbUrl: string | null;
  audioTrackLabels: string[];
  durationSeconds: number;
  codec: string;
  container: string | null;
}

export type CloudPreviewState = { loading: true } | { loading: false; error: string };

const HOUR_MS = 3_600_000;
const DAY_MS = 86_400_000;
const RETRY_WAITS_MS = [150, 300, 600, 1000, 1500, 2000, 2500];

function finite(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/** A native date: a Date as is, a time tuple read as UTC less its offset, or
 * RFC 3339 text (fractions past milliseconds cut); anything else is invalid. */
export function nativeDate(value: unknown): Date {
  if (value instanceof Date) return value;
  if (Array.isArray(value)) {
    const [year, dayOfYear, hour, minute, second, nanos, oh, om, os] = value.map(finite);
    const offsetMs = ((oh ?? 0) * 3600 + (om ?? 0) * 60 + (os ?? 0)) * 1000;
    const ms =
      Date.UTC(year ?? 0, 0, 1) +
      ((dayOfYear ?? 1) - 1) * DAY_MS +
      (hour ?? 0) * HOUR_MS +
      (minute ?? 0) * 60_000 +
      (second ?? 0) * 1000 +
      Math.floor((nanos ?? 0) / 1e6) -
      offsetMs;
    return new Date(ms);
  }
  if (typeof value === "string") {
    const direct = Date.parse(value);
    if (!Number.isNaN(direct)) return new Date(direct);
    // 100-ns precision reads as invalid in some engines, and invalid as "now".
    return new Date(Date.parse(value.replace(/(\.\d{3})\d+/, "$1")));
  }
  return new Date(Number.NaN);
}

function locale(): string {
  return (typeof navigator !== "undefined" && navigator.language) || "en-US";
}

function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function localMidnight(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** Whole local calendar days from `instantMs` to `nowMs`; 23- and 25-hour
 * days count as one. */
export function calendarDays(instantMs: number, nowMs: number): number {
  return Math.round((localMidnight(nowMs) - localMidnight(instantMs)) / DAY_MS);
}

/** The one relative-time scale of every screen. */
export function relativeTime(instantMs: number, nowMs: number): string {
  if (!Number.isFinite(instantMs)) return "";
  const age = nowMs - instantMs;
  if (age < 60_000) return "Just now";
  const rtf = new Intl.RelativeTimeFormat(locale(), { style: "short", numeric: "auto" });
  // "40 min. ago" reads better without the abbreviation point.
  const short = (n: number, unit: Intl.RelativeTimeFormatUnit) =>
    capitalised(rtf.format(-n, unit).replace(/\. ago$/, " ago"));
  if (age < HOUR_MS) return short(Math.floor(age / 60_000), "minute");
  if (age < 24 * HOUR_MS) return short(Math.floor(age / HOUR_MS), "hour");
  const days = calendarDays(instantMs, nowMs);
  if (days <= 1) return capitalised(rtf.format(-1, "day"));
  const date = new Date(instantMs);
  if (days < 7) return date.toLocaleDateString(locale(), { weekday: "long" });
  if (date.getFullYear() === new Date(nowMs).getFullYear()) {
    return date.toLocaleDateString(locale(), { month: "short", day: "numeric" });
  }
  return date.toLocaleDateString(locale(), { month: "short", day: "numeric", year: "numeric" });
}

/** "Nov 15, 2026, 9:42 PM". */
export function exactTime(ms: number): string {
  return new Date(ms).toLocaleString(locale(), { dateStyle: "medium", timeStyle: "short" });
}

export function exactDate(ms: number): string {
  return new Date(ms).toLocaleDateString(locale(), { dateStyle: "medium" });
}

export type DaySection = "Today" | "Yesterday" | "This week" | "Earlier";

export function daySection(instantMs: number, nowMs: number): DaySection {
  const days = Math.max(0, calendarDays(instantMs, nowMs));
  if (days === 0) return "Today";
  if (days === 1) return "Yesterday";
  return days < 7 ? "This week" : "Earlier";
}

const two = (n: number) => String(n).padStart(2, "0");

function durationText(seconds: number): string {
  const total = Math.round(seconds);
  return `${two(Math.floor(total / 60))}:${two(total % 60)}`;
}

function sizeText(bytes: number): string {
  const mib = bytes / 2 ** 20;
  if (mib < 1024) return `${Math.max(1, Math.round(mib))} MB`;
  return `${(bytes / 2 ** 30).toFixed(2)} GB`;
}

/** MB back from a size text ("12 MB", "1.50 GB"); anything else 0. */
export function sizeMb(size: string): number {
  const m = /^\s*([\d.]+)\s*(MB|GB)\s*$/i.exec(size);
  if (!m) return 0;
  const n = Number(m[1]);
  if (!Number.isFinite(n)) return 0;
  return m[2]!.toUpperCase() === "GB" ? n * 1024 : n;
}

function absoluteText(ms: number): string {
  const d = new Date(ms);
  return (
    `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
  );
}

function sourceDisplayName(source: CaptureSource | undefined, fallback: string): string {
  const name = (source ? source.name : fallback).trim();
  if (name === "" || /^(wgc|synthetic|mock|browser-preview):\/\//i.test(name)) {
    return "Unknown source";
  }
  return name;
}

function displayTitle(title: unknown, source: CaptureSource | undefined, game: string): string {
  if (typeof title !== "string") return "Untitled Clip";
  const t = title.trim();
  const generic = t === "" || /^torvexd clip( - .*)?$/i.test(t) || /^browser preview clip$/i.test(t);
  if (!generic) return title;
  return source?.kind === "game" && game !== "Unknown source"
    ? `Untitled ${game} Clip`
    : "Untitled Clip";
}

function encoderLabel(codec: unknown): string {
  const c = (typeof codec === "string" ? codec : "media foundation").toLowerCase();
  if (!c.includes("nvenc")) return "Media Foundation";
  if (c.includes("av1")) return "NVENC AV1";
  if (c.includes("hevc") || c.includes("h.265")) return "NVENC H.265";
  return "NVENC H.264";
}

function timeFields(capturedMs: number, nowMs: number) {
  return {
    capturedAt: relativeTime(capturedMs, nowMs),
    capturedAbs: absoluteText(capturedMs),
    capturedAtMs: capturedMs,
    capturedAgeHours: (nowMs - capturedMs) / HOUR_MS,
  };
}

function capturedMs(value: unknown, nowMs: number): number {
  const ms = nativeDate(value).getTime();
  // An invalid date counts as now.
  return Number.isNaN(ms) ? nowMs : ms;
}

interface MediaFacts {
  id: string;
  title: unknown;
  source: CaptureSource | undefined;
  game: string;
  capturedMs: number;
  seconds: unknown;
  bytes: unknown;
  width: unknown;
  height: unknown;
  fps: unknown;
  codec: unknown;
  container: unknown;
  labels: unknown;
}

/** What a catalog record and a fresh save describe alike. */
function mediaFields(m: MediaFacts, nowMs: number) {
  const seconds = finite(m.seconds);
  const bytes = finite(m.bytes);
  return {
    id: m.id,
    title: displayTitle(m.title, m.source, m.game),
    game: m.game,
    duration: durationText(seconds),
    size: sizeText(bytes),
    sizeBytes: bytes,
    resolution: `${finite(m.width)}x${finite(m.height)}`,
    fps: finite(m.fps),
    ...timeFields(m.capturedMs, nowMs),
    thumbHue: m.source ? m.source.thumbHue : thumbHue(m.id),
    audioTrackLabels: Array.isArray(m.labels) ? (m.labels as string[]) : [],
    durationSeconds: seconds,
    codec: encoderLabel(m.codec),
    container: typeof m.container === "string" && m.container !== "" ? m.container : null,
  };
}

export type SourceLookup = (id: string) => CaptureSource | undefined;

/** Share artefacts live in the catalog too but are not library clips. */
export function isShareArtefact(record: ClipRecord): boolean {
  return typeof record.remote_key === "string" && record.remote_key.startsWith("shares/");
}

export function clipFromRecord(record: ClipRecord, lookup: SourceLookup, nowMs: number): Clip {
  const source = lookup(record.source_name);
  const game = sourceDisplayName(source, String(record.source_name ?? ""));
  const captured = capturedMs(record.created_at, nowMs);
  let shareUrl: string | null = null;
  let shareExpiresAt: string | null = null;
  if (typeof record.share_url === "string" && record.share_url !== "") {
    const expiry = record.share_expires_at;
    const expiryMs = expiry == null ? Number.NaN : nativeDate(expiry).getTime();
    if (Number.isNaN(expiryMs) || expiryMs > nowMs) {
      shareUrl = record.share_url;
      if (expiry != null) {
        shareExpiresAt = typeof expiry === "string" ? expiry : new Date(expiryMs).toISOString();
      }
    }
  }
  return {
    ...mediaFields(
      {
        id: record.id,
        title: record.title,
        source,
        game,
        capturedMs: captured,
        seconds: record.duration_seconds,
        bytes: record.size_bytes,
        width: record.width,
        height: record.height,
        fps: record.fps,
        codec: record.codec,
        container: record.container,
        labels: record.audio_track_labels,
      },
      nowMs,
    ),
    local: record.local_path != null,
    cloudSaved: record.cloud_state === "synced",
    cloudSyncing: record.cloud_state === "uploading",
    starred: record.starred === true,
    shareCount: shareUrl ? 1 : 0,
    views: finite(record.view_count),
    shareUrl,
    shareExpiresAt,
    localPath: record.local_path ?? null,
    playbackPath: null,
    thumbPath: record.thumb_path ?? null,
    thumbUrl: record.thumb_url ?? null,
  };
}

export function clipFromSaved(saved: SavedClip, lookup: SourceLookup, nowMs: number): Clip {
  const source = lookup(saved.source_id);
  const game = sourceDisplayName(source, saved.source_name || saved.source_id || "");
  return {
    ...mediaFields(
      {
        id: saved.id,
        title: saved.title,
        source,
        game,
        capturedMs: capturedMs(saved.captured_at, nowMs),
        seconds: saved.duration_seconds,
        bytes: saved.size_bytes,
        width: saved.resolution?.width,
        height: saved.resolution?.height,
        fps: saved.fps,
        codec: saved.codec,
        container: saved.container,
        labels: saved.audio_track_labels,
      },
      nowMs,
    ),
    local: true,
    cloudSaved: false,
    cloudSyncing: false,
    starred: false,
    shareCount: 0,
    views: 0,
    shareUrl: null,
    shareExpiresAt: null,
    localPath: saved.local_path,
    playbackPath: null,
    thumbPath: null,
    thumbUrl: null,
  };
}

/** The local catalog is the truth for what is on this PC; the cloud only
 * adds clips and facts about backups and shares. Newest first. */
export function mergeClips(local: readonly Clip[], restored: readonly Clip[]): Clip[] {
  const byId = new Map<string, Clip>(local.map((c) => [c.id, c]));
  for (const r of restored) {
    const l = byId.get(r.id);
    if (!l) {
      byId.set(r.id, r);
      continue;
    }
    const lv = l.views || 0;
    const rv = r.views || 0;
    byId.set(r.id, {
      ...l,
      cloudSaved: l.cloudSaved || r.cloudSaved,
      thumbUrl: l.thumbUrl ?? r.thumbUrl,
      shareUrl: l.shareUrl ?? r.shareUrl,
      shareExpiresAt: l.shareUrl ? l.shareExpiresAt : r.shareExpiresAt,
      shareCount: Math.max(l.shareCount, r.shareCount),
      views: lv === 0 && rv === 0 ? l.views : Math.max(lv, rv),
    });
  }
  return [...byId.values()].sort((a, b) => a.capturedAgeHours - b.capturedAgeHours);
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export abstract class LibraryStore extends SettingsStore {
  clipList = $state.raw<Clip[]>([]);
  selectedIds = $state.raw<ReadonlySet<string>>(new Set());
  searchQuery = $state("");
  libraryGameFilter = $state<string | null>(null);
  libraryLoaded = $state(false);
  cloudPreviews = $state.raw<Record<string, CloudPreviewState>>({});
  #selectedClipId = $state<string | null>(null);
  protected libraryRecords: ClipRecord[] = [];
  private libraryLoad: Promise<boolean> | null = null;

  #clips = $derived.by(() => {
    const now = this.now;
    return this.clipList.map((clip) => {
      const capturedAt = relativeTime(clip.capturedAtMs, now);
      const capturedAgeHours = (now - clip.capturedAtMs) / HOUR_MS;
      if (capturedAt === clip.capturedAt && capturedAgeHours === clip.capturedAgeHours) return clip;
      return { ...clip, capturedAt, capturedAgeHours };
    });
  });

  constructor(options: StoreOptions = {}) {
    super(options);
  }

  protected abstract findSource(id: string): CaptureSource | undefined;
  /** After a load: the thumbnail backfill, then the upgrade pass. */
  protected abstract startThumbnailWork(): void;
  /** After a restore: signed addresses for cloud thumbnails. */
  protected abstract fetchCloudThumbnailUrls(): void;
  protected abstract refreshCloudThumbnailUrl(id: string): void;

  /** The list with relative times against `now`. */
  get clips(): Clip[] {
    return this.#clips;
  }

  get selectedClipId(): string | null {
    return this.#selectedClipId;
  }
  set selectedClipId(id: string | null) {
    this.#selectedClipId = id;
  }

  get games(): string[] {
    return [...new Set(this.clipList.map((c) => c.game))].sort();
  }
  get localClipCount(): number {
    return this.clipList.filter((c) => c.local).length;
  }
  get cloudClipCount(): number {
    return this.clipList.filter((c) => c.cloudSaved).length;
  }
  get localUsedGb(): number {
    return this.clipList.filter((c) => c.local).reduce((n, c) => n + sizeMb(c.size), 0) / 1024;
  }
  get cloudUsedGb(): number {
    if (this.user) return finite(this.user.bytes_used) / 1024 ** 3;
    return this.clipList.filter((c) => c.cloudSaved).reduce((n, c) => n + sizeMb(c.size), 0) / 1024;
  }
  get isSelectMode(): boolean {
    return this.selectedIds.size > 0;
  }

  toggleSelect(id: string): void {
    const next = new Set(this.selectedIds);
    if (!next.delete(id)) next.add(id);
    this.selectedIds = next;
  }
  selectMany(ids: readonly string[]): void {
    this.selectedIds = new Set(ids);
  }
  clearSelection(): void {
    this.selectedIds = new Set();
  }

  protected sourceLookup: SourceLookup = (id) => this.findSource(id);

  protected clipOf(record: ClipRecord): Clip {
    return clipFromRecord(record, this.sourceLookup, Date.now());
  }

  /** Replaces the whole list; logs counts only, never titles or paths. */
  protected replaceClips(next: Clip[], reason: string): void {
    this.clipList = next;
    const local = next.filter((c) => c.local).length;
    libraryLog(
      "info",
      `clipList=${next.length} local=${local} cloudOnly=${next.length - local} after ${reason}`,
    );
  }

  /** Replaces one clip (by id) with `clip`, keeping its place. */
  protected replaceClip(clip: Clip): void {
    this.clipList = this.clipList.map((c) => (c.id === clip.id ? clip : c));
  }

  protected updateClip(id: string, change: Partial<Clip>): void {
    this.clipList = this.clipList.map((c) => (c.id === id ? { ...c, ...change } : c));
  }

  protected putFirst(clip: Clip): void {
    this.clipList = [clip, ...this.clipList.filter((c) => c.id !== clip.id)];
  }

  protected clipById(id: string): Clip | undefined {
    return this.clipList.find((c) => c.id === id);
  }

  /** Loads the local catalog; callers during a load share its outcome. */
  hydrateLibrary(): Promise<boolean> {
    this.libraryLoad ??= this.loadLibrary().finally(() => {
      this.libraryLoad = null;
    });
    return this.libraryLoad;
  }

  private async loadLibrary(): Promise<boolean> {
    // The catalog may still be opening on a first launch: about 8 s of tries.
    for (let attempt = 1; ; attempt++) {
      try {
        const backend = await this.resolveBackend();
        const records = await backend.listClips();
        const suffix = attempt > 1 ? ` (attempt ${attempt})` : "";
        libraryLog("info", `loaded ${records.length} local library clips${suffix}`);
        this.libraryRecords = records.filter((r) => !isShareArtefact(r));
        const local = this.libraryRecords.map((r) => this.clipOf(r));
        const cloudOnly = this.clipList.filter((c) => !c.local);
        this.replaceClips(mergeClips(local, cloudOnly), "hydrate");
        this.libraryLoaded = true;
        this.libraryError = null;
        this.startThumbnailWork();
        return true;
      } catch (error) {
        const waitMs = RETRY_WAITS_MS[attempt - 1];
        if (waitMs === undefined) {
          libraryLog("error", "could not load local clip library");
          this.libraryError = `Could not load your clip library yet. ${errorText(error)}`;
          return false;
        }
        libraryLog("warn", `list_clips failed (attempt ${attempt}), retrying: ${errorDetail(error)}`);
        await wait(waitMs);
      }
    }
  }

  /** Merges the cloud library in; failures are only logged. */
  async restoreCloudLibrary(): Promise<void> {
    try {
      const backend = await this.resolveBackend();
      const records = await backend.restoreCloudLibrary();
      libraryLog("info", `cloud library restore returned ${records.length} clips`);
      if (records.length > 0) {
        const restored = records.filter((r) => !isShareArtefact(r)).map((r) => this.clipOf(r));
        this.replaceClips(mergeClips(this.clipList, restored), "cloud restore");
        this.fetchCloudThumbnailUrls();
      }
    } catch (error) {
      libraryLog("warn", `could not restore cloud library: ${errorDetail(error)}`);
    }
    if (!this.libraryLoaded) void this.hydrateLibrary();
  }

  /** At sign-out: what only the previous account could reach goes. */
  protected dropAccountClips(): void {
    const signed = (url: string | null) => url !== null && /^https?:\/\//i.test(url);
    const kept = this.clipList
      .filter((c) => c.local)
      .map((c) =>
        c.playbackPath === null && !signed(c.thumbUrl)
          ? c
          : { ...c, playbackPath: null, thumbUrl: signed(c.thumbUrl) ? null : c.thumbUrl },
      );
    this.cloudPreviews = {};
    this.replaceClips(kept, "sign-out");
  }

  openClip(id: string): void {
    this.selectedClipId = id;
    this.view = "inspector";
    void this.ensureCloudPreview(id);
    this.refreshCloudThumbnailUrl(id);
  }

  cloudPreview(id: string): CloudPreviewState | null {
    return this.cloudPreviews[id] ?? null;
  }

  private setPreview(id: string, state: CloudPreviewState | null): void {
    const next = { ...this.cloudPreviews };
    if (state) next[id] = state;
    else delete next[id];
    this.cloudPreviews = next;
  }

  /** Downloads a temporary copy of a cloud-only clip for playback. */
  async ensureCloudPreview(id: string): Promise<void> {
    if (!isShellRuntime()) return;
    const clip = this.clipById(id);
    if (!clip || !clip.cloudSaved || clip.localPath || clip.playbackPath) return;
    if (this.cloudPreviews[id]?.loading) return;
    this.setPreview(id, { loading: true });
    try {
      const backend = await this.resolveBackend();
      const path = await backend.prepareCloudPreview(id);
      this.updateClip(id, { playbackPath: path });
      this.setPreview(id, null);
    } catch (error) {
      const message = this.surfaced(error, "Could not fetch that cloud clip yet.");
      this.setPreview(id, { loading: false, error: message });
    }
  }
}
