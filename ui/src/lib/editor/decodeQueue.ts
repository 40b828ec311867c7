// Background decoding for the timeline (filmstrips, waveform peaks). At most
// two jobs run at once and none starts while a recording runs, to leave the
// processor and graphics card to the capture. Each key is decoded once per
// clip; a result that comes after the clip changed or the page closed is
// handed to `discard` instead (bitmaps must be closed).

export interface DecodeJob<T> {
  key: string;
  run(): Promise<T>;
  accept(result: T): void;
  discard(result: T): void;
}

interface Queued {
  job: DecodeJob<unknown>;
  generation: number;
}

export const DECODE_LIMIT = 2;

export class DecodeQueue {
  private pending: Queued[] = [];
  private running = 0;
  private known = new Set<string>();
  private generation = 0;
  private closed = false;

  constructor(
    private readonly recording: () => boolean,
    private readonly limit = DECODE_LIMIT,
  ) {}

  get runningCount(): number {
    return this.running;
  }

  get pendingCount(): number {
    return this.pending.length;
  }

  /** Whether the key was queued, is running or was decoded for this clip. */
  has(key: string): boolean {
    return this.known.has(key);
  }

  /** Queues the job unless its key is already known; starts what may start. */
  enqueue<T>(job: DecodeJob<T>): boolean {
    if (this.closed || this.known.has(job.key)) return false;
    this.known.add(job.key);
    this.pending.push({ job: job as DecodeJob<unknown>, generation: this.generation });
    this.pump();
    return true;
  }

  /** Starts queued jobs up to the limit; call it when a recording stops. */
  pump(): void {
    while (!this.closed && this.running < this.limit && this.pending.length > 0 && !this.recording()) {
      this.start(this.pending.shift()!);
    }
  }

  /** Another clip: queued jobs are dropped and running ones become late. */
  reset(): void {
    this.generation++;
    this.pending = [];
    this.known.clear();
  }

  /** The page closed: nothing starts again and every late result is discarded. */
  close(): void {
    this.closed = true;
    this.reset();
  }

  private start({ job, generation }: Queued): void {
    this.running++;
    const current = () => !this.closed && generation === this.generation;
    const settle = () => {
      this.running--;
      this.pump();
    };
    let outcome: Promise<unknown>;
    try {
      outcome = job.run();
    } catch (error) {
      outcome = Promise.reject(error);
    }
    outcome.then(
      (result) => {
        try {
          if (current()) job.accept(result);
          else job.discard(result);
        } finally {
          settle();
        }
      },
      () => {
        // A failed decode leaves the lane empty, as an empty result does.
        settle();
      },
    );
  }
}
