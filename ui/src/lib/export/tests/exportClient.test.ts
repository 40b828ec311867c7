import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeFakeShell } from "../../backend/tests/fakeShell";
import { runWebExport, type ExportRequest } from "../exportClient";
import { exportBitrate, keyFrameInterval, sourceTiming, type WorkerOut } from "../exportPipeline";
import type { ExportIntent } from "../renderSpec";
import type { EncodeAnswer } from "../standInAudioEncoder";

class FakeWorker {
  posted: { msg: ExportRequest; transfer: Transferable[] }[] = [];
  terminated = false;
  onmessage: ((e: MessageEvent<WorkerOut>) => void) | null = null;
  onerror: ((e: ErrorEvent) => void) | null = null;
  postMessage(msg: ExportRequest, transfer: Transferable[]) {
    this.posted.push({ msg, transfer });
  }
  terminate() {
    this.terminated = true;
  }
  emit(msg: WorkerOut) {
    this.onmessage?.({ data: msg } as MessageEvent<WorkerOut>);
  }
}

const intent = (clips: ExportIntent["clips"] = []): ExportIntent => ({
  vertical: false,
  watermark: null,
  clips,
  overlays: [],
  audio: [],
  fadeInSec: 0,
  fadeOutSec: 0,
  outputDurationSec: 0,
  audioMuted: false,
  untouchedAudio: true,
});
const clip = (sourceId: string) => ({ sourceId, sourceInSec: 0, sourceOutSec: 1, audioGainDb: 0, audioFadeInSec: 0, audioFadeOutSec: 0 });
const settle = () => new Promise<void>((resolve) => queueMicrotask(resolve)).then(() => Promise.resolve());

let worker: FakeWorker;
let fetched: string[];
beforeEach(() => {
  installFakeShell();
  worker = new FakeWorker();
  fetched = [];
  vi.stubGlobal("fetch", async (url: string) => {
    fetched.push(url);
    return url.includes("missing") ? new Response(null, { status: 404 }) : new Response(new Uint8Array([1, 2, 3]));
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  removeFakeShell();
});

/** Starts an export and waits until the worker holds the request. */
async function started(params: Partial<Parameters<typeof runWebExport>[0]> = {}, encodeRemote?: () => Promise<EncodeAnswer>) {
  const logs: string[] = [];
  const run = runWebExport(
    { sourcePath: "/clips/a.mp4", intent: intent(), ...params },
    { createWorker: () => worker as unknown as Worker, log: (_l, m) => logs.push(m), ...(encodeRemote ? { encodeRemote } : {}) },
  );
  run.catch(() => {});
  for (let i = 0; i < 20 && worker.posted.length === 0; i++) await settle();
  return { run, logs, request: worker.posted[0]?.msg };
}

describe("export client", () => {
  it.each([
    ["no clips: the whole file as source src", {}, "src", ["/clips/a.mp4"]],
    ["clips: the first clip's source", { intent: intent([clip("c1")]), sources: { c1: "/clips/a.mp4", m: "/clips/b.mp4" } }, "c1", ["/clips/a.mp4", "/clips/b.mp4"]],
  ])("reads the files on the page and posts only their bytes (%s)", async (_name, params, primary, paths) => {
    const { request } = await started(params);
    // The bridge token is used by the page's reads and never posted to the worker.
    expect(fetched).toEqual(paths.map((p) => `/asset?path=${encodeURIComponent(p)}&token=t0k`));
    expect(request!.primarySourceId).toBe(primary);
    expect(JSON.stringify(request)).not.toContain("t0k");
    expect(Object.values(request!.sources).map((b) => [...new Uint8Array(b)])).toEqual(paths.map(() => [1, 2, 3]));
    expect(worker.posted[0]!.transfer).toEqual([...Object.values(request!.sources), request!.encodePort]);
  });

  it("a source it cannot read fails before the worker gets any request, and ends it", async () => {
    const run = runWebExport({ sourcePath: "/clips/missing.mp4", intent: intent() }, { createWorker: () => worker as unknown as Worker });
    await expect(run).rejects.toThrow("export: could not read source src (404)");
    expect(worker.posted).toEqual([]);
    expect(worker.terminated).toBe(true);
  });

  it("relays progress and log lines and ends the worker with the result", async () => {
    const progress: [string, number][] = [];
    const { run, logs } = await started({ onProgress: (stage, pct) => progress.push([stage, pct]) });
    worker.emit({ type: "progress", stage: "encode", pct: 40 });
    worker.emit({ type: "log", level: "info", message: "[worker] start" });
    worker.emit({ type: "done", output: new Uint8Array([9]).buffer, width: 1280, height: 720, durationSeconds: 3 });
    const result = await run;
    expect([[...result.bytes], result.width, result.height, result.durationSeconds]).toEqual([[9], 1280, 720, 3]);
    expect(progress).toEqual([["encode", 40]]);
    expect(logs).toEqual(["[worker] start"]);
    expect(worker.terminated).toBe(true);
  });

  it.each([
    ["an error message rejects with its text, the stack kept apart", (w: FakeWorker) => w.emit({ type: "error", message: "export: clip has no video track", stack: "Error: x\n    at demux" }), "export: clip has no video track", "Error: x\n    at demux"],
    ["a crash without a message", (w: FakeWorker) => w.onerror?.({ message: "" } as ErrorEvent), "export worker crashed", undefined],
  ])("%s", async (_name, fail, message, stack) => {
    const { run } = await started();
    fail(worker);
    const error = await run.catch((e: Error) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe(message);
    if (stack) expect((error as Error).stack).toBe(stack);
    expect(worker.terminated).toBe(true);
  });

  it("a cancel ends the worker at once and drops an encode answer that comes later", async () => {
    const abort = new AbortController();
    let answer: (a: EncodeAnswer) => void = () => {};
    let asked: () => void = () => {};
    const encodeAsked = new Promise<void>((resolve) => (asked = resolve));
    const { run, request } = await started({ signal: abort.signal }, () => {
      asked();
      return new Promise<EncodeAnswer>((resolve) => (answer = resolve));
    });
    const replies: unknown[] = [];
    request!.encodePort.onmessage = (e) => replies.push(e.data);
    request!.encodePort.postMessage({ kind: "encode-audio", id: 0, pcm: new ArrayBuffer(8), rate: 48000, channels: 2 });
    await encodeAsked;
    abort.abort();
    const error = await run.catch((e: DOMException) => e);
    expect([(error as DOMException).name, (error as DOMException).message]).toEqual(["AbortError", "Export canceled"]);
    expect(worker.terminated).toBe(true);
    answer({ config: "", primingFrames: 0, sampleRate: 48000, channels: 2, units: [] });
    // A round trip over the port: an answer posted now would arrive before this.
    await new Promise((resolve) => {
      const probe = new MessageChannel();
      probe.port2.onmessage = resolve;
      probe.port1.postMessage(null);
    });
    expect(replies).toEqual([]);
  });

  it("an export canceled before it starts never reads a file", async () => {
    const abort = new AbortController();
    abort.abort();
    await expect(runWebExport({ sourcePath: "/clips/a.mp4", intent: intent(), signal: abort.signal })).rejects.toMatchObject({ name: "AbortError", message: "Export canceled" });
    expect(fetched).toEqual([]);
  });
});

describe("export settings from the source", () => {
  it.each([
    [10_000_000, undefined, 12_000_000],
    [10_000_000, 8_000_000, 8_000_000],
    [5_000_000, 8_000_000, 6_000_000],
  ])("a source of %i b/s with a ceiling of %s gives %i b/s", (source, max, want) => {
    expect(exportBitrate(source, max)).toBe(want);
  });

  it("timing: frame rate from the sample count, bitrate from the bytes, two seconds between key frames", () => {
    const samples = (n: number, bytes: number) => Array.from({ length: n }, () => ({ cts: 0, dts: 0, duration: 0, is_sync: false, data: new Uint8Array(bytes) }));
    expect(sourceTiming({ durationSeconds: 2, samples: samples(120, 1000) })).toEqual({ fullDuration: 2, fps: 60, bitrate: 480_000 });
    // No duration in the file: the samples count at 30 per second.
    expect(sourceTiming({ durationSeconds: 0, samples: samples(90, 10) })).toEqual({ fullDuration: 3, fps: 30, bitrate: 2400 });
    expect([keyFrameInterval(60), keyFrameInterval(30), keyFrameInterval(0.2)]).toEqual([120, 60, 1]);
  });
});
