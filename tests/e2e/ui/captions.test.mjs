// The caption panel's controls on the harness page over a stand-in editor,
// against the real program with the recogniser and diarizer stand-ins and a
// test model manifest. One program start serves every check.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { APP_ID, browserSkipped, makeHome, openHarness, startProgram, stopAll } from "./support.mjs";

const ffmpeg = (...args) => execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", ...args]);
const WHISPER_STUB = process.env.TORVEX_WHISPER_STUB_LIB;
const SHERPA_STUB = process.env.TORVEX_SHERPA_STUB_LIB;
const skipped = browserSkipped ?? (WHISPER_STUB && SHERPA_STUB ? false : "the stand-in libraries are not given");
const NOT_CONFIGURED = "caption model is not configured in this build: ggml-base.en-q5_1.bin";
const MODELS = [
  ["ggml-base.en-q5_1.bin", 45_000_000],
  ["sherpa-pyannote-segmentation-3-0.onnx", 3_500_000],
  ["nemo_en_titanet_small.onnx", 27_000_000],
];
const CAPTION_CALLS = [
  "begin_caption_job",
  "ensure_whisper_model",
  "transcribe_pcm",
  "ensure_diarize_models",
  "diarize_pcm",
  "cancel_caption_job",
];

describe("auto captions against the program", { skip: skipped }, () => {
  let home;
  let program;
  let harness;
  let clips;
  let manifest;

  before(async () => {
    home = makeHome();
    clips = join(home.env.XDG_DATA_HOME, "Torvexd", "clips");
    mkdirSync(clips, { recursive: true });
    // Speech on both stems: three bursts close enough to form one voiced span.
    const speech = "0.3*sin(2*PI*440*t)*(between(t\\,0.3\\,1.0)+between(t\\,3.0\\,3.8)+between(t\\,6.0\\,6.8))";
    ffmpeg(
      "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=8",
      "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo:d=8",
      "-f", "lavfi", "-i", `aevalsrc=${speech}:s=48000:d=8`,
      "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "2:a",
      "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-b:a", "96k", "-t", "8",
      join(clips, "talk.mp4"),
    );
    // Models in place and pinned, so nothing is downloaded.
    const models = join(home.env.XDG_CONFIG_HOME, APP_ID, "whisper");
    mkdirSync(models, { recursive: true });
    const pins = MODELS.map(([file, size]) => {
      const bytes = Buffer.alloc(size, 7);
      writeFileSync(join(models, file), bytes);
      const sha256 = createHash("sha256").update(bytes).digest("hex");
      return { file, host: "http://127.0.0.1:9", account: "acct", repository: "models", revision: "r1", remote: file, sha256, size };
    });
    manifest = join(home.root, "manifest.json");
    writeFileSync(manifest, JSON.stringify(pins));
    const script = join(home.root, "whisper-script.txt");
    // Token times are centiseconds from the voiced span's start.
    writeFileSync(script, "run\nsegment\ntoken\t one\t25\t60\ntoken\t two\t300\t340\ntoken\t three\t600\t640\n");
    const sherpa = join(home.root, "sherpa-script.txt");
    writeFileSync(sherpa, "segment 0 2.9 0\nsegment 2.9 5.9 1\nsegment 5.9 8 2\n");
    program = await startProgram(home, {
      TORVEX_CAPTION_MODEL_MANIFEST: manifest,
      TORVEX_WHISPER_LIBRARY: WHISPER_STUB,
      TORVEX_WHISPER_STUB_SCRIPT: script,
      TORVEX_WHISPER_STUB_LOG: join(home.root, "whisper-log.jsonl"),
      TORVEX_SHERPA_LIBRARY: SHERPA_STUB,
      TORVEX_SHERPA_STUB_SCRIPT: sherpa,
      TORVEX_SHERPA_STUB_LOG: join(home.root, "sherpa-log.jsonl"),
    });
    harness = await openHarness(program);
  });
  after(async () => {
    await harness?.close();
    await stopAll({ program, home });
  });

  // Mounts the controls, presses "Both" and answers what the run showed.
  const runBoth = () =>
    harness.page.evaluate(
      async ([path, url]) => {
        const h = __torvexHarness;
        h.calls.length = 0;
        h.toasts.toasts.splice(0);
        const base = h.editor.edl.createProjectFromClip({ id: "talk", duration: "00:08", resolution: "160x90", localPath: path });
        const project = { ...base, stems: [{ label: "Mic", trackIndex: 1 }, { label: "Discord", trackIndex: 2 }] };
        const { host, close } = h.editor.mountAutoCaptions(project, "talk", url);
        const seen = [];
        const watch = new MutationObserver(() => {
          const text = document.querySelector(".harness-captions .status-text")?.textContent ?? null;
          if (text && seen.at(-1) !== text) seen.push(text);
        });
        watch.observe(document.body, { subtree: true, childList: true, characterData: true });
        [...document.querySelectorAll(".harness-captions button")].find((b) => b.textContent.trim() === "Both").click();
        const started = performance.now();
        while (h.calls.filter((c) => c.name === "cancel_caption_job").length === 0 || document.querySelector(".harness-captions .status-text")) {
          if (performance.now() - started > 60_000) break;
          await new Promise((r) => setTimeout(r, 20));
        }
        watch.disconnect();
        close();
        const commits = host.commits.map((p) => p.captions.map((c) => p.captionGroups[c.groupId].name));
        return {
          seen,
          commits,
          toasts: h.toasts.toasts.map((t) => [t.tone, t.message]),
          calls: h.calls.map((c) => c.name).filter((n) => !n.startsWith("listen") && n !== "log_frontend" && n !== "set_ui_busy"),
        };
      },
      [join(clips, "talk.mp4"), `/asset?path=${encodeURIComponent(join(clips, "talk.mp4"))}&token=${program.bridge.token}`],
    );

  test("'Both' shows each stage, commits one step of grouped captions and releases the job last", async () => {
    const got = await runBoth();
    assert.equal(got.seen.length, 4, JSON.stringify(got.seen));
    assert.match(got.seen[0], /^Downloading speech model… \d+%$/);
    assert.deepEqual(got.seen.slice(1), ["Transcribing your voice…", "Transcribing voice chat…", "Identifying speakers…"]);
    assert.deepEqual(got.commits.length, 1, JSON.stringify(got));
    // Ranked by talk time, so the friends need not come in caption order.
    assert.deepEqual([...new Set(got.commits[0])].sort(), ["Friend 1", "Friend 2", "Friend 3", "You"]);
    assert.deepEqual(got.toasts, [["success", `Added ${got.commits[0].length} captions.`]]);
    assert.deepEqual(
      got.calls.filter((n) => CAPTION_CALLS.includes(n)),
      ["begin_caption_job", "ensure_whisper_model", "transcribe_pcm", "transcribe_pcm", "ensure_diarize_models", "diarize_pcm", "cancel_caption_job"],
    );
  });

  test("without pinned models: the native text as a warning, no commit, the job released once", async () => {
    writeFileSync(manifest, "[]");
    const got = await runBoth();
    assert.deepEqual(got.commits, []);
    assert.deepEqual(got.toasts, [["warning", NOT_CONFIGURED]]);
    assert.deepEqual(got.calls.filter((n) => n === "cancel_caption_job"), ["cancel_caption_job"]);
  });
});
