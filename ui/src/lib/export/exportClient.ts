// Runs an export on a worker of its own: reads the source files, relays
// progress and log lines, and answers with the finished MP4's bytes.

import { assetUrl } from "../backend/shell";
import { logToFile } from "../logging/log";
import { CAPTION_FONT_URLS } from "./fontAssets";
import type { WorkerOut } from "./exportPipeline";
import type { ExportAssets, ExportIntent, ExportRequestMsg, WatermarkInk } from "./renderSpec";
import { bridgeEncodeRemote, serveEncodesOnPort, type EncodeRemote } from "./standInAudioEncoder";

export interface WebExportParams {
  sourcePath: string;
  sources?: Record<string, string>;
  intent: ExportIntent;
  onProgress?: (stage: string, pct: number) => void;
  signal?: AbortSignal;
  watermarkInk?: WatermarkInk;
}

export interface WebExportResult {
  bytes: Uint8Array;
  width: number;
  height: number;
  durationSeconds: number;
}

export type ExportRequest = ExportRequestMsg & { encodePort: MessagePort };

/** What an export needs of its surroundings; tests hand in their own. */
export interface ExportEnvironment {
  createWorker(): Worker;
  fetchSource(path: string): Promise<Response>;
  encodeRemote: EncodeRemote;
  log(level: string, message: string): void;
}

export function webExportSupported(): boolean {
  return typeof VideoEncoder !== "undefined" && typeof VideoDecoder !== "undefined" && typeof OffscreenCanvas !== "undefined";
}

const defaultEnvironment: ExportEnvironment = {
  createWorker: () => new Worker(new URL("./exporter.worker.ts", import.meta.url), { type: "module" }),
  fetchSource: (path) => fetch(assetUrl(path) ?? path),
  encodeRemote: bridgeEncodeRemote,
  log: (level, message) => logToFile(level === "warn" || level === "error" ? level : "info", message, "export"),
};

const aborted = () => new DOMException("Export canceled", "AbortError");

export function exportAssets(ink: WatermarkInk): ExportAssets {
  return { logoUrl: `/brand/watermark-${ink}.png`, ink, fontUrl: CAPTION_FONT_URLS.bricolage!, captionFontUrls: { ...CAPTION_FONT_URLS } };
}

export async function runWebExport(params: WebExportParams, parts: Partial<ExportEnvironment> = {}): Promise<WebExportResult> {
  const env = { ...defaultEnvironment, ...parts };
  const intent = JSON.parse(JSON.stringify(params.intent)) as ExportIntent;
  const primarySourceId = intent.clips[0]?.sourceId ?? "src";
  const paths = params.sources ?? { [primarySourceId]: params.sourcePath };
  const { signal } = params;
  if (signal?.aborted) throw aborted();
  // The worker loads its script while the sources are read: the two take about as long.
  const worker = env.createWorker();
  let stopServing = () => {};
  let onAbort: (() => void) | null = null;
  try {
    const sources: Record<string, ArrayBuffer> = {};
    for (const [id, path] of Object.entries(paths)) {
      const res = await env.fetchSource(path);
      if (!res.ok) throw new Error(`export: could not read source ${id} (${res.status})`);
      sources[id] = await res.arrayBuffer();
      if (signal?.aborted) throw aborted();
    }
    const channel = new MessageChannel();
    stopServing = serveEncodesOnPort(channel.port1, env.encodeRemote);
    return await new Promise<WebExportResult>((resolve, reject) => {
      onAbort = () => {
        worker.terminate();
        reject(aborted());
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      worker.onmessage = (e: MessageEvent<WorkerOut>) => {
        const msg = e.data;
        switch (msg.type) {
          case "progress":
            params.onProgress?.(msg.stage, msg.pct);
            break;
          case "log":
            env.log(msg.level, msg.message);
            break;
          case "done":
            resolve({ bytes: new Uint8Array(msg.output), width: msg.width, height: msg.height, durationSeconds: msg.durationSeconds });
            break;
          case "error": {
            const error = new Error(msg.message);
            if (msg.stack) error.stack = msg.stack;
            reject(error);
            break;
          }
        }
      };
      worker.onerror = (e: ErrorEvent) => {
        e.preventDefault?.();
        reject(new Error(e.message || "export worker crashed"));
      };
      const request: ExportRequest = {
        type: "export",
        intent,
        sources,
        primarySourceId,
        assets: exportAssets(params.watermarkInk ?? "coral"),
        cores: navigator.hardwareConcurrency || 1,
        encodePort: channel.port2,
      };
      worker.postMessage(request, [...Object.values(sources), channel.port2]);
    });
  } finally {
    if (onAbort) signal?.removeEventListener("abort", onAbort);
    // A late encode answer after this point is dropped.
    stopServing();
    worker.terminate();
  }
}
