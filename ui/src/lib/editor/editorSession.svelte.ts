// The state of one open editor page: the clip's project, restored from disk
// and autosaved, its undo history, the playhead and selection, media import
// and the background decoding for the timeline. Lives on the page's main
// thread; every asynchronous step checks that its clip (load token) and the
// page are still current before it touches anything.

import type { RecordingBackend } from "../backend/types";
import { errorText } from "../errors/recordingError";
import type { FileFilter } from "../platform/platform";
import type { AutoCaptionHost } from "./autoCaptions/run.svelte";
import { Autosave, type Timers } from "./autosave";
import { DecodeQueue } from "./decodeQueue";
import {
  SOURCE_ID,
  addAudio,
  addOverlay,
  addSource,
  appendVideoClip,
  createProjectFromClip,
  deleteVideoClip,
  fitToDuration,
  removeAudio,
  removeCaption,
  removeOverlay,
  setVideoClipRange,
  splitVideoAt,
  totalDuration,
  videoTimeline,
  type EditorProject,
  type LibraryClipInput,
} from "./edl";
import type { FilmstripFrame } from "./filmstrip";
import { EditHistory, type EditKind } from "./history";
import type { ProbedMedia } from "./media";
import type { CaptionScope } from "./panelMath";
import { NEWER, parseProject, reconcileSources, serializeProject } from "./projectStore";

export type SelectionKind = "video" | "caption" | "overlay" | "audio";
export interface Selection {
  kind: SelectionKind;
  id: string;
}
export type ImportKind = "main" | "overlay" | "audio";

/** The library clip as the editor reads it. */
export interface EditorClip extends LibraryClipInput {
  title: string;
  local: boolean;
  cloudSaved: boolean;
}

type Store = Pick<
  RecordingBackend,
  "loadEditorProject" | "saveEditorProject" | "discardEditorProject" | "missingPaths" | "importEditorMedia"
>;

export interface EditorDeps {
  backend: () => Promise<Store>;
  assetUrl: (path: string) => string | null;
  pickOpenPath: (filters: FileFilter[], title: string) => Promise<string | null>;
  probeMedia: (url: string, kind: "video" | "audio") => Promise<ProbedMedia>;
  sampleFrames: (url: string, durationSec: number) => Promise<FilmstripFrame[]>;
  loadWaveformPeaks: (url: string) => Promise<Float32Array | null>;
  loadTrackWaveformPeaks: (url: string, trackIndex: number) => Promise<Float32Array | null>;
  warn: (message: string, action?: { id: string; label: string; run: () => void }) => void;
  log: (level: "warn" | "info", message: string) => void;
  recording: () => boolean;
  watermarkCorner: () => string;
  now: () => number;
  timers?: Timers;
  random?: () => number;
}

export const START_OVER_TEXT = "Start over? This discards every edit to this clip.";

const IMPORTS: Record<ImportKind, { title: string; filter: FileFilter; media: "video" | "audio" }> = {
  // The exporter demuxes each of these containers itself (exportDemux).
  main: { title: "Add clip to the track", filter: { name: "Video", extensions: ["mp4", "mov", "webm", "mkv"] }, media: "video" },
  overlay: { title: "Import overlay video", filter: { name: "Video", extensions: ["mp4", "mov", "webm", "mkv"] }, media: "video" },
  audio: { title: "Import audio", filter: { name: "Audio", extensions: ["mp3", "m4a", "aac", "wav", "ogg"] }, media: "audio" },
};

/** The file's name without folders and without its last extension. */
export function baseLabel(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? path;
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export function missingWarning(removed: number, labels: readonly string[]): string {
  return `Restored your edits, but ${removed} item${removed === 1 ? "" : "s"} were removed because their media is missing: ${labels.join(", ")}.`;
}

export function loadFailure(message: string): string {
  return `Couldn't load saved edits (${message}). Changes to this clip won't be saved this session.`;
}

export function corruptWarning(reason: string): string {
  return `Couldn't restore your saved edits (${reason}). The file was kept aside as .corrupt; starting fresh.`;
}

function isTyping(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  return el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || el.isContentEditable === true;
}

/** The pages now open (the test harness reads their projects). */
export const openSessions = new Set<EditorSession>();

export class EditorSession {
  project = $state.raw<EditorProject>(null as unknown as EditorProject);
  clip = $state.raw<EditorClip>(null as unknown as EditorClip);
  loadedReal = $state(false);
  playhead = $state(0);
  /** The preview follows each new request object. */
  seekRequest = $state.raw<{ sec: number } | null>(null);
  playing = $state(false);
  /** The caption panel's scope; drags on the preview move captions by it. */
  captionScope = $state<CaptionScope | null>(null);
  selection = $state.raw<Selection | null>(null);
  multi = $state.raw<ReadonlySet<string>>(new Set());
  legendOpen = $state(false);
  importing = $state(false);
  canUndo = $state(false);
  canRedo = $state(false);
  filmstrips = $state.raw<Record<string, FilmstripFrame[]>>({});
  peaks = $state.raw<Record<string, Float32Array>>({});
  closed = $state(false);
  /** True until the saved project has been looked for. */
  restoring = $state(true);
  /** A caption whose group name the caption panel should start editing. */
  renameRequest = $state.raw<{ captionId: string } | null>(null);
  restoredFromDisk = false;
  /** Set by the caption text field just before it edits. */
  textEdit = false;

  private readonly history: EditHistory<EditorProject>;
  private readonly autosave: Autosave<EditorProject>;
  private readonly queue: DecodeQueue;
  private loadToken = 0;

  constructor(
    clip: EditorClip,
    private readonly deps: EditorDeps,
  ) {
    this.clip = clip;
    this.project = this.fresh(clip);
    this.history = new EditHistory(this.project, deps.now);
    this.autosave = new Autosave({
      save: async (id, json) => (await deps.backend()).saveEditorProject(id, json),
      serialize: serializeProject,
      warn: (m) => deps.warn(m),
      log: (m) => deps.log("warn", m),
      timers: deps.timers,
    });
    this.queue = new DecodeQueue(deps.recording);
    const self = this;
    this.captionHost = {
      get project() {
        return self.project;
      },
      get clipId() {
        return self.clip.id;
      },
      get editorOpen() {
        return !self.closed;
      },
      get recording() {
        return self.deps.recording();
      },
      get sourceUrl() {
        return self.sourceUrl;
      },
      commit: (project) => self.commitStep(project),
    };
    openSessions.add(this);
    void this.restore();
    this.wantDecodes();
  }

  /** What the auto-caption controls see of this page. */
  readonly captionHost: AutoCaptionHost;

  get sourceUrl(): string | null {
    const path = this.project.sources[SOURCE_ID]?.localPath;
    return path ? this.deps.assetUrl(path) : null;
  }

  get total(): number {
    return totalDuration(this.project);
  }

  get fps(): number {
    const fps = this.project.sources[SOURCE_ID]?.fps;
    return fps && fps > 0 ? fps : 60;
  }

  private fresh(clip: EditorClip): EditorProject {
    return createProjectFromClip(clip, this.deps.watermarkCorner());
  }

  // Edits.

  /** A user edit; the history coalesces bursts of one kind. */
  edit(next: EditorProject, kind?: EditKind): void {
    if (this.closed || next === this.project) return;
    const k = kind ?? (this.textEdit ? "text" : "other");
    this.textEdit = false;
    this.history.record(next, k);
    this.set(next);
  }

  /** An edit that is always an undo step of its own. */
  commitStep(next: EditorProject): void {
    this.history.endBurst();
    this.edit(next, "other");
    this.history.endBurst();
  }

  endBurst(): void {
    this.history.endBurst();
  }

  /** A value set by the program: not an undo step. */
  private swap(next: EditorProject): void {
    this.history.swap(next);
    this.set(next);
  }

  private set(next: EditorProject): void {
    this.project = next;
    this.canUndo = this.history.canUndo;
    this.canRedo = this.history.canRedo;
    this.reconcileSelection();
    this.autosave.changed(this.clip.id, next);
    this.wantDecodes();
  }

  private reconcileSelection(): void {
    const p = this.project;
    const s = this.selection;
    if (s) {
      const list = { video: p.video, caption: p.captions, overlay: p.overlays, audio: p.audio }[s.kind] as { id: string }[];
      if (!list.some((i) => i.id === s.id)) this.selection = null;
    }
    if (this.multi.size > 0) {
      const ids = new Set(p.captions.map((c) => c.id));
      const kept = [...this.multi].filter((id) => ids.has(id));
      if (kept.length !== this.multi.size) this.multi = new Set(kept);
    }
  }

  undo(): void {
    const value = this.history.undo(this.project);
    if (value) this.set(value);
  }

  redo(): void {
    const value = this.history.redo(this.project);
    if (value) this.set(value);
  }

  select(selection: Selection | null): void {
    this.selection = selection;
  }

  toggleMulti(id: string): void {
    const next = new Set(this.multi);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    this.multi = next;
  }

  clearMulti(): void {
    this.multi = new Set();
  }

  seek(sec: number): void {
    if (!Number.isFinite(sec)) return;
    const t = Math.min(this.total, Math.max(0, sec));
    this.playhead = t;
    this.seekRequest = { sec: t };
  }

  /** The preview moved on its own while playing. */
  follow(sec: number): void {
    if (Number.isFinite(sec)) this.playhead = Math.min(this.total, Math.max(0, sec));
  }

  /** In or out point of the clip under the playhead (else the selected one). */
  trimToPlayhead(edge: "in" | "out"): void {
    const timeline = videoTimeline(this.project);
    const t = this.playhead;
    const clip =
      timeline.find((c) => c.outputStart - 0.001 <= t && t <= c.outputEnd + 0.001) ??
      (this.selection?.kind === "video" ? timeline.find((c) => c.id === this.selection!.id) : undefined);
    if (!clip) return;
    const at = clip.sourceIn + (t - clip.outputStart);
    const [inS, outS] = edge === "in" ? [at, clip.sourceOut] : [clip.sourceIn, at];
    this.edit(setVideoClipRange(this.project, clip.id, inS, outS), "other");
  }

  split(): void {
    this.edit(splitVideoAt(this.project, this.playhead), "other");
    this.selection = null;
  }

  deleteSelected(): void {
    const s = this.selection;
    if (!s) return;
    const p = this.project;
    const next =
      s.kind === "video"
        ? deleteVideoClip(p, s.id)
        : s.kind === "caption"
          ? removeCaption(p, s.id)
          : s.kind === "overlay"
            ? removeOverlay(p, s.id)
            : removeAudio(p, s.id);
    this.edit(next, "other");
    this.selection = null;
  }

  /** The preview read the primary file: its size, and on a fresh project its exact length. */
  previewMetadata(durationSec: number, width: number, height: number): void {
    if (this.closed) return;
    const first = !this.loadedReal;
    this.loadedReal = true;
    let next = this.project;
    const src = next.sources[SOURCE_ID];
    if (src && width > 0 && height > 0 && (src.width !== width || src.height !== height)) {
      next = { ...next, sources: { ...next.sources, [SOURCE_ID]: { ...src, width, height } } };
    }
    if (first && !this.restoredFromDisk) next = fitToDuration(next, durationSec);
    if (next === this.project) return;
    this.autosave.moveBaseline(next);
    this.swap(next);
  }

  // Opening, switching, restoring.

  /** Another clip is shown: the pending save goes out under the old id. */
  switchTo(clip: EditorClip): void {
    if (this.closed || clip.id === this.clip.id) return;
    this.autosave.flush();
    this.autosave.disable();
    this.loadedReal = false;
    this.selection = null;
    this.multi = new Set();
    this.playhead = 0;
    this.seekRequest = { sec: 0 };
    this.playing = false;
    this.restoredFromDisk = false;
    this.dropMedia();
    this.queue.reset();
    this.clip = clip;
    const fresh = this.fresh(clip);
    this.history.reset(fresh);
    this.swap(fresh);
    void this.restore();
  }

  close(): void {
    if (this.closed) return;
    this.autosave.flush();
    this.autosave.disable();
    this.closed = true;
    openSessions.delete(this);
    this.loadToken++;
    this.queue.close();
    this.dropMedia();
  }

  private dropMedia(): void {
    for (const frames of Object.values(this.filmstrips)) for (const f of frames) f.bitmap.close?.();
    this.filmstrips = {};
    this.peaks = {};
  }

  private async restore(): Promise<void> {
    const token = ++this.loadToken;
    const clipId = this.clip.id;
    const current = () => !this.closed && token === this.loadToken;
    this.autosave.disable();
    this.restoring = true;
    try {
      const backend = await this.deps.backend();
      const text = await backend.loadEditorProject(clipId);
      if (!current()) return;
      if (text == null) {
        this.autosave.enable(this.project);
        return;
      }
      const parsed = parseProject(text, clipId);
      if (!parsed.ok) {
        if (parsed.reason === NEWER) {
          // Kept in place and never overwritten: a later upgrade reads it again.
          this.deps.log("warn", `[editor] project load failed for ${clipId}: ${parsed.reason}`);
          this.deps.warn(loadFailure(parsed.reason));
          return;
        }
        await backend.discardEditorProject(clipId, true);
        if (!current()) return;
        this.deps.warn(corruptWarning(parsed.reason));
        this.autosave.enable(this.project);
        return;
      }
      const paths = Object.entries(parsed.project.sources)
        .filter(([id, s]) => id !== SOURCE_ID && s.localPath)
        .map(([, s]) => s.localPath);
      const missing = paths.length > 0 ? await backend.missingPaths(paths) : [];
      if (!current()) return;
      const reconciled = reconcileSources(parsed.project, this.clip.localPath ?? "", missing);
      this.restoredFromDisk = true;
      this.swap(reconciled.project);
      if (reconciled.missing.length > 0) this.deps.warn(missingWarning(reconciled.removed, reconciled.missing));
      this.autosave.enable(this.project);
    } catch (error) {
      if (!current()) return;
      // Saving stays off, so a file that could not be read is never overwritten.
      const message = errorText(error);
      this.deps.log("warn", `[editor] project load failed for ${clipId}: ${message}`);
      this.deps.warn(loadFailure(message));
    } finally {
      if (current()) this.restoring = false;
    }
  }

  /** The header's "Start over": asks first, through a toast with the action. */
  askStartOver(): void {
    const clipId = this.clip.id;
    this.deps.warn(START_OVER_TEXT, { id: `editor-start-over-${clipId}`, label: "Start over", run: () => void this.startOver(clipId) });
  }

  async startOver(clipId: string): Promise<void> {
    if (this.closed || clipId !== this.clip.id) return;
    this.autosave.cancel();
    try {
      await (await this.deps.backend()).discardEditorProject(clipId, false);
    } catch (error) {
      this.deps.warn(`Couldn't discard saved edits: ${errorText(error)}`);
      return;
    }
    if (this.closed || clipId !== this.clip.id) return;
    // A restore still on its way must not bring the discarded edits back.
    this.loadToken++;
    this.restoring = false;
    let fresh = this.fresh(this.clip);
    const known = this.project.sources[SOURCE_ID];
    if (this.loadedReal && known) {
      const src = fresh.sources[SOURCE_ID]!;
      fresh = { ...fresh, sources: { ...fresh.sources, [SOURCE_ID]: { ...src, width: known.width, height: known.height } } };
      fresh = fitToDuration(fresh, known.durationSeconds);
    }
    this.restoredFromDisk = false;
    this.selection = null;
    this.multi = new Set();
    this.history.reset(fresh);
    this.autosave.enable(fresh);
    this.set(fresh);
    this.seek(Math.min(this.playhead, this.total));
  }

  // Import.

  async importMedia(kind: ImportKind): Promise<void> {
    if (this.importing || this.closed) return;
    const spec = IMPORTS[kind];
    const clipId = this.clip.id;
    this.importing = true;
    try {
      const picked = await this.deps.pickOpenPath([spec.filter], spec.title);
      if (!picked || this.closed || clipId !== this.clip.id) return;
      let path = picked;
      try {
        path = await (await this.deps.backend()).importEditorMedia(picked);
      } catch (error) {
        this.deps.log("warn", `[editor] import copy failed for ${picked}: ${errorText(error)}`);
      }
      const url = this.deps.assetUrl(path) ?? path;
      const probed = await this.deps.probeMedia(url, spec.media);
      if (this.closed || clipId !== this.clip.id) return;
      if (!(probed.durationSeconds > 0)) {
        this.deps.warn("Couldn't read that file's length.");
        return;
      }
      const random = this.deps.random ?? Math.random;
      const id = `imp-${random().toString(36).slice(2, 9)}`;
      const d = probed.durationSeconds;
      let p = addSource(this.project, {
        id,
        localPath: path,
        durationSeconds: d,
        width: probed.width,
        height: probed.height,
        fps: 30,
        hasAudio: probed.hasAudio,
        label: baseLabel(path),
      });
      let selected: Selection;
      if (kind === "main") {
        const made = appendVideoClip(p, { sourceId: id, sourceIn: 0, sourceOut: d });
        p = made.project;
        selected = { kind: "video", id: made.id };
      } else if (kind === "overlay") {
        const made = addOverlay(p, { sourceId: id, sourceIn: 0, sourceOut: d, timelineStart: this.playhead });
        p = made.project;
        selected = { kind: "overlay", id: made.id };
      } else {
        const made = addAudio(p, { sourceId: id, sourceIn: 0, sourceOut: d, timelineStart: this.playhead, label: baseLabel(path) });
        p = made.project;
        selected = { kind: "audio", id: made.id };
      }
      this.commitStep(p);
      this.selection = selected;
    } catch (error) {
      if (!this.closed) this.deps.warn(errorText(error) || "Import failed.");
    } finally {
      this.importing = false;
    }
  }

  // Background decoding.

  /** Queues what the timeline lacks; call it when a recording stops too. */
  wantDecodes(): void {
    if (this.closed) return;
    const p = this.project;
    const films = new Set([...p.video.map((c) => c.sourceId), ...p.overlays.map((o) => o.sourceId)]);
    for (const sourceId of films) {
      const source = p.sources[sourceId];
      const url = source?.localPath ? this.deps.assetUrl(source.localPath) : null;
      if (!source || !url) continue;
      this.queue.enqueue({
        key: `film:${sourceId}`,
        run: () => this.deps.sampleFrames(url, source.durationSeconds),
        accept: (frames) => {
          if (frames.length > 0) this.filmstrips = { ...this.filmstrips, [sourceId]: frames };
        },
        discard: (frames) => frames.forEach((f) => f.bitmap.close?.()),
      });
    }
    for (const a of p.audio) {
      const track = a.trackIndex ?? 0;
      const key = `${a.sourceId}#${track}`;
      const source = p.sources[a.sourceId];
      const url = source?.localPath ? this.deps.assetUrl(source.localPath) : null;
      if (!url) continue;
      this.queue.enqueue({
        key: `wave:${key}`,
        run: () => (track === 0 ? this.deps.loadWaveformPeaks(url) : this.deps.loadTrackWaveformPeaks(url, track)),
        accept: (peaks) => {
          if (peaks) this.peaks = { ...this.peaks, [key]: peaks };
        },
        discard: () => {},
      });
    }
  }

  /** Queued jobs may start once the recording stops. */
  recordingChanged(): void {
    this.queue.pump();
  }

  // Keyboard.

  onKeydown(e: KeyboardEvent): void {
    if (this.closed) return;
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (mod && key === "z") {
      e.preventDefault();
      if (e.shiftKey) this.redo();
      else this.undo();
      return;
    }
    if (mod && key === "y") {
      e.preventDefault();
      this.redo();
      return;
    }
    if (e.key === "Escape" && this.legendOpen) {
      this.legendOpen = false;
      return;
    }
    if (isTyping(e.target) || mod || e.altKey) return;
    const step = e.shiftKey ? 1 : 1 / this.fps;
    switch (key) {
      case "?":
        this.legendOpen = !this.legendOpen;
        break;
      case " ":
        this.playing = !this.playing;
        break;
      case "ArrowLeft":
        this.seek(this.playhead - step);
        break;
      case "ArrowRight":
        this.seek(this.playhead + step);
        break;
      case "i":
        this.trimToPlayhead("in");
        break;
      case "o":
        this.trimToPlayhead("out");
        break;
      case "s":
        this.split();
        break;
      case "Delete":
      case "Backspace":
        this.deleteSelected();
        break;
      default:
        return;
    }
    e.preventDefault();
  }
}
