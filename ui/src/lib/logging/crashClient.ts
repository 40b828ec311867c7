// A small crash-report client of our own: each report is posted at once, at
// most a bounded number are in flight, and a flush waits for them up to a
// deadline. Reports use the native client's envelope so one collector reads
// both.

import type { CrashEndpoint } from "./crashEndpoint";

export interface CrashClientOptions {
  endpoint: CrashEndpoint;
  release: string;
  environment: string;
  fetch?: typeof fetch;
  now?: () => Date;
}

export type Mechanism = "onerror" | "onunhandledrejection" | "log";

const MAX_IN_FLIGHT = 32;
const POST_TIMEOUT_MS = 10_000;

function eventId(): string {
  const c = globalThis.crypto;
  if (c?.randomUUID) return c.randomUUID().replaceAll("-", "");
  let id = "";
  for (let i = 0; i < 32; i++) id += Math.floor(Math.random() * 16).toString(16);
  return id;
}

// The native form has microseconds: 2025-03-07T12:34:56.123456Z.
function timestamp(date: Date): string {
  return date.toISOString().replace(/\.(\d{3})Z$/, ".$1000Z");
}

function describe(error: unknown): { type: string; value: string; stack: string[] } {
  if (error instanceof Error) {
    const stack = (error.stack ?? "")
      .split("\n")
      .map((line) => line.trim())
      .filter((line) => line !== "");
    return { type: error.name || "Error", value: error.message, stack };
  }
  let value: string;
  try {
    value = typeof error === "string" ? error : String(error);
  } catch {
    value = "unprintable value";
  }
  return { type: "Error", value, stack: [] };
}

export class CrashClient {
  private readonly options: CrashClientOptions;
  private readonly tags = new Map<string, string>();
  private readonly contexts = new Map<string, Record<string, unknown>>();
  private userId: string | null = null;
  private readonly inFlight = new Set<Promise<void>>();

  constructor(options: CrashClientOptions) {
    this.options = options;
  }

  setTag(name: string, value: string): void {
    this.tags.set(name, value);
  }

  setContext(name: string, value: Record<string, unknown>): void {
    this.contexts.set(name, value);
  }

  setUser(id: string | null): void {
    this.userId = id;
  }

  /** Queues one report; never throws. Over the in-flight bound it is dropped. */
  capture(error: unknown, mechanism: Mechanism, extraTags: Record<string, string> = {}): void {
    try {
      if (this.inFlight.size >= MAX_IN_FLIGHT) return;
      const body = JSON.stringify(this.envelope(error, mechanism, extraTags));
      const sending = this.post(body).finally(() => this.inFlight.delete(sending));
      this.inFlight.add(sending);
    } catch {
      // A report that cannot be built is lost, never a new error.
    }
  }

  /** Resolves true once every queued report is settled, false at the deadline. */
  flush(timeoutMs: number): Promise<boolean> {
    if (this.inFlight.size === 0) return Promise.resolve(true);
    const settled = Promise.allSettled([...this.inFlight]).then(() => true);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const deadline = new Promise<boolean>((resolve) => {
      timer = setTimeout(() => resolve(false), Math.max(0, timeoutMs));
    });
    return Promise.race([settled, deadline]).finally(() => clearTimeout(timer));
  }

  private envelope(error: unknown, mechanism: Mechanism, extraTags: Record<string, string>) {
    const { type, value, stack } = describe(error);
    const exception: Record<string, unknown> = { type, value, mechanism };
    if (stack.length > 0) exception.backtrace = stack;
    const tags: Record<string, string> = Object.fromEntries(this.tags);
    Object.assign(tags, extraTags);
    return {
      event_id: eventId(),
      timestamp: timestamp((this.options.now ?? (() => new Date()))()),
      kind: "exception",
      level: "error",
      release: this.options.release,
      environment: this.options.environment,
      platform: "javascript",
      exception,
      message: value,
      target: "webview",
      fields: {},
      spans: [],
      thread: "main",
      tags,
      user: this.userId === null ? null : { id: this.userId },
      breadcrumbs: [],
      contexts: Object.fromEntries(this.contexts),
    };
  }

  private async post(body: string): Promise<void> {
    const doFetch = this.options.fetch ?? globalThis.fetch.bind(globalThis);
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), POST_TIMEOUT_MS);
    try {
      await doFetch(this.options.endpoint.reportUrl, {
        method: "POST",
        headers: {
          "Content-Type": "application/json",
          "X-Torvex-Crash-Key": this.options.endpoint.key,
        },
        body,
        // Lets a report sent while the page unloads still leave.
        keepalive: true,
        signal: abort.signal,
      });
    } catch {
      // One attempt per report; an unreachable collector loses it.
    } finally {
      clearTimeout(timer);
    }
  }
}
