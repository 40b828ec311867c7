// The settings view's own save timer: every change of the watched fields
// after the first text restarts a short wait, so dragging a slider saves
// once after it stops.

export const AUTOSAVE_DELAY_MS = 250;

export interface AutosaveTimers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: AutosaveTimers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class Autosave {
  /** A change waits for its save here. */
  queued = $state(false);
  private baseline: string | null = null;
  private timer: unknown = null;
  private generation = 0;

  constructor(
    private readonly persist: () => Promise<unknown>,
    private readonly timers: AutosaveTimers = realTimers,
  ) {}

  /** The watched fields' text now, or null while the back end is not ready. */
  observe(text: string | null): void {
    if (text === null) {
      this.baseline = null;
      return;
    }
    if (this.baseline === null || text === this.baseline) {
      this.baseline = text;
      return;
    }
    this.baseline = text;
    this.queued = true;
    const generation = ++this.generation;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.persist().finally(() => {
        // A change made during the save has its own wait running.
        if (generation === this.generation) this.queued = false;
      });
    }, AUTOSAVE_DELAY_MS);
  }

  dispose(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }
}
