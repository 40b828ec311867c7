// The export suites' shared steps: an export run in the harness page and saved
// through the program's own command, and the ffprobe and ffmpeg readings of
// its output.

import { execFileSync } from "node:child_process";

export const run = (tool, args) => execFileSync(tool, ["-v", "error", ...args], { maxBuffer: 1 << 28 });
export const ffmpeg = (...args) => run("ffmpeg", ["-nostdin", "-y", ...args]);
export const probe = (file, ...args) => JSON.parse(run("ffprobe", ["-of", "json", ...args, file]).toString());
export const streams = (file) => probe(file, "-count_frames", "-show_streams", "-show_format").streams;
/** The packets of one audio stream as ADTS, to compare copies byte for byte. */
export const adts = (file, stream = "0:a") => ffmpeg("-i", file, "-map", stream, "-c", "copy", "-f", "adts", "-");

/** The whole primary, untouched: the quick export. */
export const QUICK = { vertical: false, watermark: null, clips: [], overlays: [], audio: [], fadeInSec: 0, fadeOutSec: 0, outputDurationSec: 0, audioMuted: false, untouchedAudio: true };

/** Runs one export in the harness page; saves its bytes to `out` when it succeeds. */
export const exportTo = (page, out, sources, intent, { cancelAtEncode = false } = {}) =>
  page.evaluate(
    async ([sources, intent, dest, cancelAtEncode]) => {
      const stages = [];
      const abort = new AbortController();
      try {
        const result = await __torvexHarness.editor.exportClient.runWebExport({
          sourcePath: "",
          sources,
          intent,
          signal: abort.signal,
          onProgress: (stage, pct) => {
            stages.push(stage);
            if (cancelAtEncode && stage === "encode") abort.abort();
          },
        });
        const backend = await __torvexHarness.backend.getRecordingBackend();
        await backend.saveExportedClip(new Blob([result.bytes]), dest, false, null);
        return { ok: true, width: result.width, height: result.height, durationSeconds: result.durationSeconds, stages };
      } catch (e) {
        return { ok: false, name: e.name, message: e.message, stages };
      }
    },
    [sources, intent, out, cancelAtEncode],
  );
