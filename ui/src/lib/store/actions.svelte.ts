// What the user does to clips: delete, star, rename, trim, share, export,
// save a composition, bring a cloud clip back and free a local copy. Each
// replaces the affected clip with the record the native side answers, so
// badges follow the native truth; an action's failure never blanks the
// library. While a render runs the native side is told the page is busy.

import { untrack } from "svelte";
import { assetUrl, invokeCommand, isShellRuntime } from "../backend/shell";
import type { ClipRecord } from "../backend/types";
import { errorText, mapRecordingError } from "../errors/recordingError";
import { captureError, errorDetail, logToFile } from "../logging/log";
import { pickSavePath, revealInFolder } from "../platform/platform";
import { dismissToast, pushInternalToast, pushToast, toasts } from "../toasts/toasts.svelte";
import { setWatermark, SOURCE_ID } from "../editor/edl";
import type { StoreOptions } from "./base.svelte";
import type { Clip } from "./clips.svelte";
import type { EditorProject, ExportIntent, ProjectClip } from "./seams.svelte";
import { ThumbnailStore } from "./thumbnails.svelte";

/** A synced record without a remote id names no cloud copy: nothing to
 * delete there, so the local delete goes on. */
const NOT_BACKED_UP = "clip is not backed up to cloud";
function unlessNotBackedUp(error: unknown): void {
  if (errorText(error) !== NOT_BACKED_UP) throw error;
}

export type TrimMode = "save_as_new" | "edit_current";
export type ExportTarget = "library" | "file";

export interface ExportOptions {
  vertical: boolean;
  watermark: boolean;
  verticalFit?: "fill" | "fit";
}

export interface ExportJob {
  stage: string;
  pct: number;
}

const SHARE_BITRATE_BPS = 8_000_000;
const VERTICAL_WATERMARK = { x: 0.5, y: 0.13 };
const STAGE_SPANS: Record<string, [number, number]> = {
  render: [0, 0],
  demux: [0, 4],
  encode: [4, 95],
  mux: [95, 100],
};

/** The title as a file name Windows accepts, at most 120 characters. */
export function exportFileName(title: string, vertical: boolean): string {
  // The space beside a removed run goes with it: "My: clip?" is "My clip".
  const base = title.replace(/\s*[\\/:*?"<>|]+\s*/g, " ").trim() || "clip";
  return `${base.slice(0, 120)}${vertical ? " (vertical)" : ""}`;
}

/** One bar over the renderer's per-stage progress. */
export function overallProgress(stage: string, pct: number): number {
  const [start, end] = STAGE_SPANS[stage] ?? [0, 100];
  return Math.round(start + ((end - start) * pct) / 100);
}

function projectClip(clip: Clip): ProjectClip {
  return {
    id: clip.id,
    duration: clip.duration,
    resolution: clip.resolution,
    fps: clip.fps,
    localPath: clip.localPath,
    audioTrackLabels: clip.audioTrackLabels,
  };
}

/** Only a single MP4 file can be copied or rendered; a segment bundle's
 * local path is its manifest. */
export function exportableClip(clip: Pick<Clip, "container" | "localPath"> | null | undefined): boolean {
  if (!clip?.localPath) return false;
  if (clip.container !== null && clip.container.toLowerCase() !== "mp4") return false;
  return !/\.json$/i.test(clip.localPath);
}

export const NOT_MP4 = "This clip isn't a single MP4 file, so it can't be exported as one.";

/** An MP4 opens with its "ftyp" box. */
async function startsWithFtyp(blob: Blob): Promise<boolean> {
  const head = new Uint8Array(await blob.slice(0, 8).arrayBuffer());
  return head.length === 8 && String.fromCharCode(...head.subarray(4, 8)) === "ftyp";
}

/** The message without a stack that may have been folded into it. */
export function firstLine(text: string): string {
  return text.split(/\r?\n/, 1)[0]!.trim();
}

function isAbort(error: unknown): boolean {
  return (error as { name?: string } | null)?.name === "AbortError";
}

/** The toast that carries an editor export's progress outside the editor. */
export const EXPORT_PROGRESS_TOAST = "export-progress";

export abstract class ActionStore extends ThumbnailStore {
  exportJob = $state<ExportJob | null>(null);
  private exportAbort: AbortController | null = null;
  private shares = new Map<string, Promise<Clip>>();
  private busyHolds = 0;
  private progressShown = false;
  private readonly disposeExportNotice: () => void;

  constructor(options: StoreOptions = {}) {
    super(options);
    this.disposeExportNotice = $effect.root(() => {
      $effect(() => {
        const job = this.exportJob;
        const away = this.view !== "editor";
        untrack(() => this.showExportProgress(job, away));
      });
    });
  }

  override disposeEffectsForTests(): void {
    super.disposeEffectsForTests();
    this.disposeExportNotice();
  }

  /**
   * An export goes on when the editor is left; its progress then follows
   * the person as a toast until it ends, where the end's own toast says how.
   * One the person dismisses stays away for the rest of that export.
   */
  private showExportProgress(job: ExportJob | null, away: boolean): void {
    if (!job || !away) {
      dismissToast(EXPORT_PROGRESS_TOAST);
      this.progressShown = false;
      return;
    }
    if (this.progressShown && !toasts.some((t) => t.id === EXPORT_PROGRESS_TOAST)) return;
    pushToast({ id: EXPORT_PROGRESS_TOAST, message: `Exporting ${job.pct}%`, durationMs: 0 });
    this.progressShown = true;
  }

  private warn(error: unknown, fallback: string): void {
    pushInternalToast({
      tone: "warning",
      message: mapRecordingError(error, fallback, this.settings.advanced.encoder),
    });
  }

  private replaceFromRecord(record: ClipRecord): Clip {
    const clip = this.clipOf(record);
    this.replaceClip(clip);
    return clip;
  }

  /** Keeps a hidden window alive while renders, exports and caption runs
   * work; the last of them to end clears the flag. */
  async busyHold<T>(work: () => Promise<T>): Promise<T> {
    if (this.busyHolds++ === 0) this.setUiBusy(true);
    try {
      return await work();
    } finally {
      if (--this.busyHolds === 0) this.setUiBusy(false);
    }
  }

  private setUiBusy(busy: boolean): void {
    if (!isShellRuntime()) return;
    invokeCommand("set_ui_busy", { busy }).catch(() => {});
  }

  async removeClips(ids: readonly string[]): Promise<void> {
    const backend = await this.resolveBackend();
    for (const id of ids) {
      const clip = this.clipById(id);
      try {
        if (clip?.cloudSaved) await backend.deleteRemoteClip(id).catch(unlessNotBackedUp);
        await backend.deleteClip(id);
        this.clipList = this.clipList.filter((c) => c.id !== id);
      } catch (error) {
        this.warn(error, "Could not delete one or more clips.");
      }
    }
    this.clearSelection();
  }

  async toggleStar(ids: readonly string[]): Promise<void> {
    const clips = ids.map((id) => this.clipById(id)).filter((c): c is Clip => c !== undefined);
    const starred = clips.some((c) => !c.starred);
    for (const clip of clips) this.updateClip(clip.id, { starred });
    const backend = await this.resolveBackend();
    for (const clip of clips) {
      try {
        this.replaceFromRecord(await backend.updateClipMeta(clip.id, { starred }));
      } catch (error) {
        this.warn(error, "Could not update star status.");
        await this.hydrateLibrary();
        return;
      }
    }
  }

  async renameClip(id: string, title: string): Promise<void> {
    const clip = this.clipById(id);
    const next = title.trim();
    if (!clip || next === "" || next === clip.title) return;
    this.updateClip(id, { title: next });
    try {
      const backend = await this.resolveBackend();
      this.replaceFromRecord(await backend.updateClipMeta(id, { title: next }));
    } catch (error) {
      this.updateClip(id, { title: clip.title });
      this.warn(error, "Could not rename that clip.");
    }
  }

  async trimClip(id: string, start: number, end: number, mode: TrimMode): Promise<Clip> {
    try {
      const backend = await this.resolveBackend();
      const clip = this.clipOf(await backend.trimClip(id, start, end, mode));
      if (mode === "save_as_new") this.putFirst(clip);
      else this.replaceClip(clip);
      this.selectedClipId = clip.id;
      this.view = "inspector";
      void this.generateThumbnail(clip);
      return clip;
    } catch (error) {
      void this.hydrateLibrary();
      throw new Error(
        mapRecordingError(error, "Could not trim that clip.", this.settings.advanced.encoder),
      );
    }
  }

  /** A second call while a share of the clip runs gets the same promise. */
  shareClip(id: string): Promise<Clip> {
    const running = this.shares.get(id);
    if (running) return running;
    const share = this.busyHold(() => this.runShare(id)).finally(() => {
      if (this.shares.get(id) === share) this.shares.delete(id);
    });
    this.shares.set(id, share);
    return share;
  }

  private async runShare(id: string): Promise<Clip> {
    try {
      const clip = this.clipById(id);
      if (!clip?.localPath) throw new Error("Bring this clip to your PC before sharing it.");
      if (!this.renderer.webExportSupported()) {
        throw new Error("Sharing isn't supported on this system.");
      }
      // Projects are immutable: the share renders a copy without the watermark.
      const project = setWatermark(this.renderer.createProjectFromClip(projectClip(clip), this.watermarkCorner), false);
      const intent: ExportIntent = this.renderer.editorIntent(project);
      intent.maxBitrateBps = SHARE_BITRATE_BPS;
      const rendered = await this.renderer.runWebExport({
        sourcePath: clip.localPath,
        intent,
        watermarkInk: this.settings.watermarkInk,
      });
      const backend = await this.resolveBackend();
      const record = await backend.shareClipRendered(
        id,
        rendered.bytes,
        rendered.width,
        rendered.height,
        Math.round(clip.fps),
      );
      const updated = this.replaceFromRecord(record);
      if (updated.shareUrl) return updated;
      await this.hydrateLibrary();
      const reloaded = this.clipById(id);
      return reloaded?.shareUrl ? reloaded : updated;
    } catch (error) {
      captureError(error, "shareClip");
      await this.hydrateLibrary();
      throw new Error(
        mapRecordingError(
          error,
          "Could not create a share link for that clip.",
          this.settings.advanced.encoder,
        ),
      );
    }
  }

  async unshareClip(id: string): Promise<Clip> {
    try {
      const backend = await this.resolveBackend();
      return this.replaceFromRecord(await backend.unshareClip(id));
    } catch (error) {
      void this.hydrateLibrary();
      throw new Error(
        mapRecordingError(error, "Could not unshare that clip.", this.settings.advanced.encoder),
      );
    }
  }

  private showExported(path: string): void {
    pushInternalToast({
      tone: "success",
      message: "Exported a copy to this PC.",
      action: { label: "Show in folder", run: () => void revealInFolder(path).catch(() => {}) },
    });
  }

  exportClip(id: string, options: ExportOptions): Promise<void> {
    return this.busyHold(() => this.runQuickExport(id, options));
  }

  private async runQuickExport(id: string, options: ExportOptions): Promise<void> {
    const clip = this.clipById(id);
    if (!clip?.localPath) {
      logToFile("warn", `export: clip ${id} has no local file`, "export");
      return;
    }
    try {
      if (!exportableClip(clip)) throw new Error(NOT_MP4);
      const path = await pickSavePath(
        `${exportFileName(clip.title, options.vertical)}.mp4`,
        "Export clip",
      );
      if (!path) return;
      let body: Uint8Array | Blob;
      if (options.watermark || options.vertical) {
        if (!this.renderer.webExportSupported()) {
          throw new Error("Exporting isn't supported on this system.");
        }
        const watermark = !options.watermark
          ? null
          : options.vertical
            ? VERTICAL_WATERMARK
            : this.renderer.cornerToXY(this.watermarkCorner);
        const intent: ExportIntent = {
          vertical: options.vertical,
          watermark,
          verticalFit: options.verticalFit ?? "fill",
          clips: [],
          overlays: [],
          audio: [],
          fadeInSec: 0,
          fadeOutSec: 0,
          outputDurationSec: 0,
          audioMuted: false,
          untouchedAudio: true,
        };
        const rendered = await this.renderer.runWebExport({
          sourcePath: clip.localPath,
          intent,
          watermarkInk: this.settings.watermarkInk,
        });
        body = rendered.bytes;
      } else {
        // No re-encode: the file goes to the request as the fetch's Blob, so
        // a long clip never sits whole in the page's memory.
        body = await this.readClipFile(clip.localPath);
        if (!(await startsWithFtyp(body))) throw new Error(NOT_MP4);
      }
      const backend = await this.resolveBackend();
      const written = await backend.saveExportedClip(body, path, false, id);
      this.showExported(written || path);
    } catch (error) {
      captureError(error, "export:quick");
      this.warn(error, "Could not export that clip.");
    }
  }

  private async readClipFile(localPath: string): Promise<Blob> {
    const address = assetUrl(localPath);
    const fetchFile = this.options.fetch ?? fetch;
    try {
      if (!address) throw new Error("no asset address");
      const response = await fetchFile(address);
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      return await response.blob();
    } catch (error) {
      logToFile("warn", `export: reading the clip file failed: ${errorDetail(error)}`, "export");
      throw new Error("Could not read the clip file.");
    }
  }

  cancelExport(): void {
    this.exportAbort?.abort();
  }

  // One editor export at a time: clicks that land before the page has
  // swapped the buttons must not start copies of it.
  private compositionRunning = false;

  async exportComposition(project: EditorProject, target: ExportTarget): Promise<boolean> {
    if (this.compositionRunning) return false;
    this.compositionRunning = true;
    try {
      return await this.busyHold(() => this.runComposition(project, target));
    } finally {
      this.compositionRunning = false;
    }
  }

  private async runComposition(project: EditorProject, target: ExportTarget): Promise<boolean> {
    const primaryId = project.primaryClipId;
    // The recording is always the source "src"; the clip id names the library entry.
    const sourcePath = project.sources[SOURCE_ID]?.localPath;
    if (!sourcePath) {
      pushInternalToast({ tone: "warning", message: "This clip isn't on this PC." });
      return false;
    }
    if (!this.renderer.webExportSupported()) {
      pushInternalToast({ tone: "warning", message: "Exporting isn't supported on this system." });
      return false;
    }
    // A library copy is a master: sharing it later must not stamp it twice.
    const exported = target === "library" ? setWatermark(project, false) : project;
    const sources: Record<string, string> = {};
    for (const sourceId of this.renderer.intentSourceIds(exported)) {
      const path = exported.sources[sourceId]?.localPath;
      if (path) sources[sourceId] = path;
    }
    let path: string | null = null;
    if (target === "file") {
      const title = this.clipById(primaryId)?.title ?? "clip";
      path = await pickSavePath(
        `${exportFileName(title, exported.format === "vertical")}.mp4`,
        "Export clip",
      ).catch(() => null);
      if (!path) return false;
    }
    const abort = new AbortController();
    this.exportAbort = abort;
    this.exportJob = { stage: "render", pct: 0 };
    try {
      const rendered = await this.renderer.runWebExport({
        sourcePath,
        sources,
        intent: this.renderer.editorIntent(exported),
        watermarkInk: this.settings.watermarkInk,
        signal: abort.signal,
        onProgress: (stage, pct) => {
          const shown = this.exportJob?.pct ?? 0;
          this.exportJob = { stage, pct: Math.max(shown, overallProgress(stage, pct)) };
        },
      });
      if (abort.signal.aborted) throw new DOMException("export canceled", "AbortError");
      const backend = await this.resolveBackend();
      if (target === "file" && path) {
        const written = await backend.saveExportedClip(rendered.bytes, path, false, primaryId);
        this.showExported(written || path);
        return true;
      }
      const newId = await backend.saveExportedClip(rendered.bytes, null, true, primaryId, rendered.durationSeconds);
      await this.hydrateLibrary();
      this.selectedClipId = newId;
      const clip = this.clipById(newId);
      if (clip) void this.generateThumbnail(clip);
      this.view = "inspector";
      pushInternalToast({ tone: "success", message: "Saved an edited clip to your library." });
      return true;
    } catch (error) {
      if (abort.signal.aborted || isAbort(error)) {
        pushInternalToast({ tone: "info", message: "Export canceled." });
        return false;
      }
      logToFile("warn", `export failed: ${errorDetail(error)}`, "export");
      captureError(error, `export:${target}`);
      pushInternalToast({ tone: "warning", message: exportFailureText(firstLine(errorText(error)), exported) });
      return false;
    } finally {
      this.exportJob = null;
      this.exportAbort = null;
    }
  }

  async fetchToLocal(id: string): Promise<boolean> {
    const clip = this.clipById(id);
    if (!clip || clip.local) return false;
    try {
      const backend = await this.resolveBackend();
      this.replaceFromRecord(await backend.downloadCloudClip(id));
      pushInternalToast({ tone: "success", message: "Saved to this PC." });
      return true;
    } catch (error) {
      this.warn(error, "Could not bring that clip to this PC.");
      return false;
    }
  }

  /** Only backed-up clips lose their local copy; the native side refuses the
   * only copy too. */
  async removeFromLocal(ids: readonly string[]): Promise<void> {
    for (const id of ids) {
      const clip = this.clipById(id);
      if (!clip?.cloudSaved || !clip.local) continue;
      try {
        const backend = await this.resolveBackend();
        this.replaceFromRecord(await backend.removeLocalCopy(id));
      } catch (error) {
        this.warn(error, "Could not free that clip from local disk.");
      }
    }
  }

  async hasEditorProject(clipId: string): Promise<boolean> {
    try {
      const backend = await this.resolveBackend();
      return (await backend.loadEditorProject(clipId)) != null;
    } catch {
      return false;
    }
  }
}

/** The toast of a failed editor export: a source the exporter cannot open or
 * decode is named in words, not by the demuxer's or decoder's text. */
export function exportFailureText(error: string, project: EditorProject): string {
  const unreadable = /^export (?:demux|decode): source (\S+) could not be read/.exec(error);
  if (!unreadable) return `Export failed: ${error}`;
  const source = project.sources[unreadable[1]!];
  const name = source?.localPath?.split(/[\\/]/).pop() || source?.label || "a file";
  return `Export failed: “${name}” can't be read for export.`;
}
