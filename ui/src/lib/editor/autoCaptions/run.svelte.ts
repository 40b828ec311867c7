// One auto-caption run at a time: begin a native job, make sure the model is
// there, transcribe each chosen stem, tell voice-chat speakers apart, commit
// everything as one undo step, and always release the job.

import { errorText } from "../../errors/recordingError";
import { logToFile } from "../../logging/log";
import { pushToast } from "../../toasts/toasts.svelte";
import { type CaptionItem, type EditorProject, SOURCE_ID } from "../edl";
import * as client from "./client";
import type { CaptionSpeaker, SpeakerSegment, SpeakerTrack, WordStamp } from "./client";

export const SPEAKER_HINT_KEY = "torvex.captions.voiceSpeakerHint";
const LOG_CONTEXT = "auto-captions";

export type CaptionMode = "mic" | "voice" | "both";
export type RunStage = "none" | "download" | "transcribe" | "identify";
export type SpeakerHint = 0 | 2 | 3 | 4;

/** What the editor tells the caption controls. */
export interface AutoCaptionHost {
  /** The current project; any edit makes a new object. */
  readonly project: EditorProject | null;
  readonly clipId: string | null;
  readonly editorOpen: boolean;
  readonly recording: boolean;
  /** The playable address of source "src", or null. */
  readonly sourceUrl: string | null;
  /** Replaces the project as one new undo step. */
  commit(project: EditorProject): void;
}

export type BusyHold = <T>(work: () => Promise<T>) => Promise<T>;

export interface AutoCaptionDeps {
  extractMonoPcm16k: typeof client.extractMonoPcm16k;
  beginCaptionJob: typeof client.beginCaptionJob;
  cancelCaptionJob: typeof client.cancelCaptionJob;
  ensureWhisperModel: typeof client.ensureWhisperModel;
  ensureDiarizeModels: typeof client.ensureDiarizeModels;
  transcribePcm: typeof client.transcribePcm;
  diarizePcm: typeof client.diarizePcm;
  /** Keeps a hidden window from being unloaded while the run works. */
  busyHold: BusyHold;
  storage: () => Storage | null;
}

interface CaptionRun {
  project: EditorProject;
  clipId: string | null;
  jobId?: string;
  cancelled: boolean;
}

interface Transcript {
  speaker: CaptionSpeaker;
  words: WordStamp[];
  segments?: SpeakerSegment[];
}

function defaultStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

const defaultDeps: AutoCaptionDeps = {
  extractMonoPcm16k: client.extractMonoPcm16k,
  beginCaptionJob: client.beginCaptionJob,
  cancelCaptionJob: client.cancelCaptionJob,
  ensureWhisperModel: client.ensureWhisperModel,
  ensureDiarizeModels: client.ensureDiarizeModels,
  transcribePcm: client.transcribePcm,
  diarizePcm: client.diarizePcm,
  busyHold: (work) => work(),
  storage: defaultStorage,
};

/** The stored hint: exactly 2, 3 or 4, else automatic. */
export function readSpeakerHint(storage: Storage | null): SpeakerHint {
  try {
    const v = storage?.getItem(SPEAKER_HINT_KEY);
    return v === "2" || v === "3" || v === "4" ? (Number(v) as SpeakerHint) : 0;
  } catch {
    return 0;
  }
}

function groupId(): string {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `grp-${Date.now()}-${Math.floor(Math.random() * 1_000_000)}`;
}

function abort(): Error {
  const e = new Error("Caption generation cancelled.");
  e.name = "AbortError";
  return e;
}

export class AutoCaptionRunner {
  stage = $state<RunStage>("none");
  percent = $state(0);
  label = $state("");
  /** The last run's failure, shown in the panel until the next run starts. */
  failure = $state("");
  speakerHint = $state<SpeakerHint>(0);
  private run: CaptionRun | null = null;
  private readonly deps: AutoCaptionDeps;

  constructor(
    private readonly host: AutoCaptionHost,
    deps: Partial<AutoCaptionDeps> = {},
  ) {
    this.deps = { ...defaultDeps, ...deps };
    this.speakerHint = readSpeakerHint(this.deps.storage());
  }

  get busy(): boolean {
    return this.stage !== "none";
  }

  /** Stores the choice; it holds for this editor even if storage fails. */
  setSpeakerHint(hint: SpeakerHint): void {
    this.speakerHint = hint;
    try {
      this.deps.storage()?.setItem(SPEAKER_HINT_KEY, String(hint));
    } catch {
      // The choice still applies until the editor closes.
    }
  }

  private isCurrent(run: CaptionRun): boolean {
    const h = this.host;
    return (
      !run.cancelled &&
      h.editorOpen &&
      this.run === run &&
      h.project === run.project &&
      h.clipId === run.clipId &&
      !h.recording
    );
  }

  private assertCurrent(run: CaptionRun): void {
    if (!this.isCurrent(run)) throw abort();
  }

  async generateAutoCaptions(mode: CaptionMode): Promise<void> {
    const host = this.host;
    if (host.recording || this.busy) return;
    const project = host.project;
    if (!project) return;
    const url = host.sourceUrl;
    if (!project.sources[SOURCE_ID]?.localPath || !url) {
      pushToast({ tone: "warning", message: "This clip isn't on this PC." });
      return;
    }
    const speakers = client.availableCaptionSpeakers(project);
    const chosen: SpeakerTrack[] = mode === "both" ? speakers : speakers.filter((s) => s.speaker === mode).slice(0, 1);
    if (chosen.length === 0) return;

    const run: CaptionRun = { project, clipId: host.clipId, cancelled: false };
    this.run = run;
    this.failure = "";
    this.stage = "download";
    this.percent = 0;
    // Read once: a change during the run is for the next one.
    const hint = this.speakerHint;
    await this.deps.busyHold(() => this.work(run, url, chosen, hint));
  }

  private async work(run: CaptionRun, url: string, chosen: SpeakerTrack[], hint: SpeakerHint): Promise<void> {
    const d = this.deps;
    const onProgress = (downloaded: number, total: number) => {
      if (this.run !== run || run.cancelled) return;
      this.percent = total > 0 ? Math.min(100, Math.round((100 * downloaded) / total)) : 0;
    };
    try {
      this.assertCurrent(run);
      run.jobId = await d.beginCaptionJob();
      this.assertCurrent(run);
      await d.ensureWhisperModel(run.jobId, onProgress);
      this.assertCurrent(run);

      const transcripts: Transcript[] = [];
      for (const stem of chosen) {
        this.stage = "transcribe";
        this.percent = 0;
        this.label = chosen.length > 1 ? (stem.speaker === "voice" ? "voice chat" : "your voice") : "";
        const samples = await d.extractMonoPcm16k(url, stem.trackIndex);
        this.assertCurrent(run);
        const words = await d.transcribePcm(samples, run.jobId);
        this.assertCurrent(run);
        const transcript: Transcript = { speaker: stem.speaker, words };
        if (stem.speaker === "voice" && words.length > 0) {
          this.stage = "identify";
          this.percent = 0;
          try {
            await d.ensureDiarizeModels(run.jobId, onProgress);
            this.assertCurrent(run);
            transcript.segments = await d.diarizePcm(samples, run.jobId, hint === 0 ? undefined : hint);
            this.assertCurrent(run);
          } catch (error) {
            this.assertCurrent(run);
            logToFile("warn", `Speaker identification failed: ${errorText(error)}`, LOG_CONTEXT);
            pushToast({ tone: "info", message: "Couldn't tell the voices apart, so voice chat is grouped as one." });
          }
        }
        transcripts.push(transcript);
      }

      const captions: CaptionItem[] = [];
      const groups: Record<string, { name: string }> = {};
      for (const t of transcripts) {
        const diarized = t.segments && client.diarizeWordsToCaptions(t.words, t.segments, run.project, groupId);
        if (diarized) {
          captions.push(...diarized.captions);
          Object.assign(groups, diarized.groups);
          continue;
        }
        const id = groupId();
        const made = client.wordsToCaptions(t.words, run.project, { speaker: t.speaker, groupId: id });
        if (made.length === 0) continue;
        groups[id] = { name: client.speakerGroupName(t.speaker) };
        captions.push(...made);
      }
      if (captions.length === 0) {
        pushToast({ tone: "info", message: "No speech found in the selected audio." });
        return;
      }
      // The run ends before the commit, so the new project does not read as an edit.
      this.run = null;
      this.host.commit({
        ...run.project,
        captions: [...run.project.captions, ...captions],
        captionGroups: { ...run.project.captionGroups, ...groups },
      });
      const n = captions.length;
      pushToast({ tone: "success", message: `Added ${n} caption${n === 1 ? "" : "s"}.` });
    } catch (error) {
      if (this.isCurrent(run)) {
        const text = errorText(error);
        logToFile("error", `Caption generation failed: ${text}`, LOG_CONTEXT);
        pushToast({ tone: "warning", message: text });
        this.failure = text;
      }
    } finally {
      if (run.jobId !== undefined) {
        try {
          await d.cancelCaptionJob(run.jobId);
        } catch (error) {
          logToFile("warn", `Releasing the caption job failed: ${errorText(error)}`, LOG_CONTEXT);
        }
      }
      if (this.run === run || this.run === null) {
        this.run = null;
        this.stage = "none";
        this.percent = 0;
        this.label = "";
      }
    }
  }

  /** Stops the current run; the native work stops at its next check. */
  cancelAutoCaptions(message?: string): void {
    const run = this.run;
    if (!run || run.cancelled) return;
    run.cancelled = true;
    if (run.jobId !== undefined) {
      this.deps.cancelCaptionJob(run.jobId).catch((error: unknown) => {
        logToFile("warn", `Cancelling the caption job failed: ${errorText(error)}`, LOG_CONTEXT);
      });
    }
    if (message && this.host.editorOpen) pushToast({ tone: "info", message });
  }

  /** Called whenever the host's project, clip or recording flag changes. */
  watch(): void {
    const run = this.run;
    if (!run || run.cancelled) return;
    if (this.host.recording) this.cancelAutoCaptions("Caption generation cancelled because recording started.");
    else if (this.host.project !== run.project || this.host.clipId !== run.clipId)
      this.cancelAutoCaptions("Caption generation cancelled because the edit changed.");
  }

  /** Runs the watcher on every change of the host; answers its stop. */
  watchHost(): () => void {
    return $effect.root(() => {
      $effect(() => {
        void this.host.project;
        void this.host.clipId;
        void this.host.recording;
        this.watch();
      });
    });
  }
}
