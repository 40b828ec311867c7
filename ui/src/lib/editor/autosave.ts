// Writes the open project to disk one second after the last change. Only
// one save is pending at a time, and it carries the clip it was made for, so
// a flush after a clip switch still saves under the old id. A failure is
// shown once per streak of failures; the next change simply tries again.

import { errorText } from "../errors/recordingError";

export const SAVE_QUIET_MS = 1000;

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface AutosaveDeps<T> {
  save(clipId: string, json: string): Promise<void>;
  serialize(project: T): string;
  warn(message: string): void;
  log(message: string): void;
  timers?: Timers;
}

const globalTimers: Timers = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class Autosave<T> {
  private ready = false;
  private baseline: T | null = null;
  private pending: { clipId: string; project: T } | null = null;
  private timer: unknown = null;
  private failing = false;
  private readonly timers: Timers;

  constructor(private readonly deps: AutosaveDeps<T>) {
    this.timers = deps.timers ?? globalTimers;
  }

  get enabled(): boolean {
    return this.ready;
  }

  get hasPending(): boolean {
    return this.pending !== null;
  }

  /** Saving allowed from here on; `baseline` is what disk already holds. */
  enable(baseline: T): void {
    this.baseline = baseline;
    this.ready = true;
  }

  /** No saves (while restoring, or after a file could not be read). */
  disable(): void {
    this.ready = false;
  }

  /** Runs on every change of the project. */
  changed(clipId: string, project: T): void {
    if (!this.ready || project === this.baseline) return;
    this.baseline = project;
    this.pending = { clipId, project };
    this.stopTimer();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.flush();
    }, SAVE_QUIET_MS);
  }

  /** A change that is not worth a save of its own (the first-load fit). */
  moveBaseline(project: T): void {
    if (!this.pending) this.baseline = project;
  }

  /** Sends the pending save now. */
  flush(): void {
    this.stopTimer();
    const pending = this.pending;
    if (!pending) return;
    this.pending = null;
    let json: string;
    try {
      json = this.deps.serialize(pending.project);
    } catch (error) {
      this.failed(pending.clipId, error);
      return;
    }
    this.deps.save(pending.clipId, json).then(
      () => (this.failing = false),
      (error: unknown) => this.failed(pending.clipId, error),
    );
  }

  /** Drops the pending save without writing it. */
  cancel(): void {
    this.stopTimer();
    this.pending = null;
  }

  private failed(clipId: string, error: unknown): void {
    if (this.failing) return;
    this.failing = true;
    const message = errorText(error);
    this.deps.log(`[editor] project save failed for ${clipId}: ${message}`);
    this.deps.warn(`Couldn't save your edits: ${message}`);
  }

  private stopTimer(): void {
    if (this.timer === null) return;
    this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
