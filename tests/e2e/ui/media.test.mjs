// The editor's media helpers and the caption panel's controls on the harness
// page of the real program in Chromium, over files ffmpeg makes in the clips
// folder at test time and read through the program's asset route. The caption
// run reaches the recogniser and diarizer stand-ins under a test model
// manifest. One program start serves every check.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { APP_ID, browserSkipped, command, makeHome, openHarness, startProgram, stopAll } from "./support.mjs";

const ffmpeg = (...args) => execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", ...args]);
const WHISPER_STUB = process.env.TORVEX_WHISPER_STUB_LIB;
const SHERPA_STUB = process.env.TORVEX_SHERPA_STUB_LIB;
const FAKE_FILES = process.env.TORVEX_FAKE_FILES_BIN;
const noStandIns = WHISPER_STUB && SHERPA_STUB && FAKE_FILES ? false : "the caption stand-ins are not given";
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

// Speech on two stems, the recogniser's model on a file host, the diarizer's
// in place, scripts for the stand-ins: the environment for a caption run.
async function prepareCaptions(home, clips) {
  if (noStandIns) return {};
  // Three bursts close enough to form one voiced span.
  const speech = "0.3*sin(2*PI*440*t)*(between(t\\,0.3\\,1.0)+between(t\\,3.0\\,3.8)+between(t\\,6.0\\,6.8))";
  ffmpeg(
    "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=8",
    "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo:d=8",
    "-f", "lavfi", "-i", `aevalsrc=${speech}:s=48000:d=8`,
    "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "2:a",
    "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-b:a", "96k", "-t", "8",
    join(clips, "talk.mp4"),
  );
  const files = join(home.root, "files");
  const served = join(files, "acct", "models", "resolve", "r1");
  const models = join(home.env.XDG_CONFIG_HOME, APP_ID, "whisper");
  mkdirSync(served, { recursive: true });
  mkdirSync(models, { recursive: true });
  const portFile = join(home.root, "files.port");
  const host = spawn(FAKE_FILES, ["--port-file", portFile], { env: { ...process.env, TORVEX_FAKE_FILES_ROOT: files }, stdio: "ignore" });
  for (let i = 0; i < 500 && !existsSync(portFile); i++) await new Promise((r) => setTimeout(r, 20));
  const origin = `http://127.0.0.1:${readFileSync(portFile, "utf8").trim()}`;
  // The recogniser's model is downloaded (its progress shows); the others are in place.
  const pins = MODELS.map(([file, size], i) => {
    const bytes = Buffer.alloc(size, 7);
    writeFileSync(join(i === 0 ? served : models, file), bytes);
    const sha256 = createHash("sha256").update(bytes).digest("hex");
    return { file, host: origin, account: "acct", repository: "models", revision: "r1", remote: file, sha256, size };
  });
  const manifest = join(home.root, "manifest.json");
  writeFileSync(manifest, JSON.stringify(pins));
  const script = join(home.root, "whisper-script.txt");
  // Token times are centiseconds from the voiced span's start.
  writeFileSync(script, "run\nsegment\ntoken\t one\t25\t60\ntoken\t two\t300\t340\ntoken\t three\t600\t640\n");
  const sherpa = join(home.root, "sherpa-script.txt");
  writeFileSync(sherpa, "segment 0 2.9 0\nsegment 2.9 5.9 1\nsegment 5.9 8 2\n");
  return {
    fileHost: host,
    TORVEX_CAPTION_MODEL_MANIFEST: manifest,
    TORVEX_WHISPER_LIBRARY: WHISPER_STUB,
    TORVEX_WHISPER_STUB_SCRIPT: script,
    TORVEX_WHISPER_STUB_LOG: join(home.root, "whisper-log.jsonl"),
    TORVEX_SHERPA_LIBRARY: SHERPA_STUB,
    TORVEX_SHERPA_STUB_SCRIPT: sherpa,
    TORVEX_SHERPA_STUB_LOG: join(home.root, "sherpa-log.jsonl"),
  };
}

describe("editor media helpers", { skip: browserSkipped ?? false }, () => {
  let home;
  let program;
  let harness;
  let clips;
  let captionEnv;
  const url = (name) => `/asset?path=${encodeURIComponent(join(clips, name))}&token=${program.bridge.token}`;

  before(async () => {
    home = makeHome();
    clips = join(home.env.XDG_DATA_HOME, "Torvexd", "clips");
    mkdirSync(clips, { recursive: true });
    // A stereo mix (its AAC priming is an edit of 1,024 frames) and a mono
    // stem, 1 s of tones each.
    ffmpeg(
      "-f", "lavfi", "-i", "sine=f=440:r=48000:d=1",
      "-f", "lavfi", "-i", "sine=f=1000:r=48000:d=1",
      "-filter_complex", "[0][1]amerge=inputs=2[mix]",
      "-map", "[mix]", "-map", "1:a", "-c:a", "aac", "-b:a", "128k", "-ar", "48000",
      join(clips, "two-tracks.mp4"),
    );
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=16", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", join(clips, "sixteen.mp4"));
    // Written to a pipe, the WebM carries no duration: the element reports Infinity.
    const live = ffmpeg("-f", "lavfi", "-i", "sine=f=440:r=48000:d=2", "-c:a", "libopus", "-f", "webm", "-");
    writeFileSync(join(clips, "live.webm"), live);
    // Captions: a stereo mix and two AAC stems, 2.5 s, the tone on stem 2.
    ffmpeg(
      "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=2.5",
      "-f", "lavfi", "-i", "anoisesrc=r=48000:d=2.5:a=0.1",
      "-f", "lavfi", "-i", "aevalsrc=0.125*sin(2*PI*440*t)|0.125*sin(2*PI*440*t):s=48000:d=2.5",
      "-map", "0:v", "-map", "1:a", "-map", "1:a", "-map", "2:a",
      "-c:v", "libx264", "-preset", "ultrafast", "-g", "10",
      "-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac:a:0", "2", "-ac:a:1", "1", "-ac:a:2", "2",
      join(clips, "stems.mp4"),
    );
    const { fileHost, ...env } = await prepareCaptions(home, clips);
    captionEnv = { ...env, fileHost };
    program = await startProgram(home, env);
    harness = await openHarness(program);
  });
  after(async () => {
    await harness?.close();
    captionEnv?.fileHost?.kill("SIGTERM");
    await stopAll({ program, home });
  });

  const decode = (name, indices) =>
    harness.page.evaluate(
      async ([src, indices]) => {
        const ctx = new OfflineAudioContext(1, 1, 48000);
        const got = await __torvexHarness.editor.audioDecode.decodeAudioTracksToBuffers(src, indices, ctx);
        return [...got].map(([i, b]) => ({
          index: i,
          rate: b.sampleRate,
          channels: Array.from({ length: b.numberOfChannels }, (_, c) => Array.from(b.getChannelData(c).subarray(0, 48000))),
        }));
      },
      [url(name), indices],
    );

  test("the mix decodes from frame 0 as ffmpeg presents it, priming edit applied", async () => {
    const [mix] = await decode("two-tracks.mp4", [0]);
    assert.equal(mix.index, 0);
    assert.equal(mix.rate, 48000);
    assert.equal(mix.channels.length, 2);
    const raw = ffmpeg("-i", join(clips, "two-tracks.mp4"), "-map", "0:a:0", "-f", "f32le", "-");
    const want = new Float32Array(raw.buffer, raw.byteOffset, raw.byteLength / 4);
    let worst = 0;
    for (let i = 0; i < 47000; i++) {
      for (let c = 0; c < 2; c++) worst = Math.max(worst, Math.abs(mix.channels[c][i] - want[i * 2 + c]));
    }
    assert.ok(worst < 1e-3, `largest difference ${worst}`);
  });

  test("indices name audio tracks: a missing one is left out, a mono stem has one channel", async () => {
    const got = await decode("two-tracks.mp4", [1, 3]);
    assert.deepEqual(got.map((t) => [t.index, t.channels.length]), [[1, 1]]);
    assert.deepEqual(await decode("two-tracks.mp4", []), []);
    // A missing file is an empty answer, not a failure.
    assert.deepEqual(await decode("absent.mp4", [0]), []);
  });

  test("track peaks load and a file that is not MP4 gives none", async () => {
    const got = await harness.page.evaluate(async ([mix, bad]) => {
      const w = __torvexHarness.editor.waveform;
      const peaks = await w.loadTrackWaveformPeaks(mix, 1, 50);
      return { length: peaks?.length, top: peaks && Math.max(...peaks), bad: await w.loadTrackWaveformPeaks(bad, 0) };
    }, [url("two-tracks.mp4"), url("absent.mp4")]);
    assert.deepEqual(got, { length: 50, top: 1, bad: null });
  });

  test("a 16 s clip's filmstrip seeks to the middle of each sixteenth", async () => {
    const got = await harness.page.evaluate(async (src) => {
      const frames = await __torvexHarness.editor.filmstrip.sampleFrames(src, 16);
      return frames.map((f) => [f.t, f.bitmap.width, f.bitmap.height]);
    }, url("sixteen.mp4"));
    assert.deepEqual(got, Array.from({ length: 16 }, (_, i) => [i + 0.5, 160, 90]));
    assert.deepEqual(await harness.page.evaluate(() => __torvexHarness.editor.filmstrip.sampleFrames("", 16)), []);
  });

  test("probing gives the size and duration, or the two failure texts", async () => {
    const probe = (src, kind) =>
      harness.page.evaluate(
        ([src, kind]) => __torvexHarness.editor.media.probeMedia(src, kind).then((m) => m, (e) => e.message),
        [src, kind],
      );
    assert.deepEqual(await probe(url("sixteen.mp4"), "video"), { durationSeconds: 16, width: 160, height: 90, hasAudio: true });
    assert.equal(await probe(url("absent.mp4"), "video"), "import: could not read that media file");
    assert.deepEqual(await probe(url("live.webm"), "audio"), { durationSeconds: 0, width: 0, height: 0, hasAudio: true });

    // A server that never answers: the probe gives up after 15 s.
    const page = harness.page;
    await page.route("**/silent.mp4", () => {});
    await page.clock.install();
    await page.evaluate(() => {
      window.silentProbe = __torvexHarness.editor.media.probeMedia("/silent.mp4", "audio").then((m) => m, (e) => e.message);
    });
    await page.clock.runFor(14_000);
    assert.equal(await page.evaluate(() => Promise.race([window.silentProbe, "pending"])), "pending");
    await page.clock.runFor(1_000);
    assert.equal(await page.evaluate(() => window.silentProbe), "import: timed out reading media metadata");
  });

  const pcm = (src, track) =>
    harness.page.evaluate(
      async ([src, track]) => {
        const h = __torvexHarness.editor;
        try {
          const samples = await h.autoCaptions.extractMonoPcm16k(src, track);
          const probe = new OfflineAudioContext(1, 1, 48000);
          const decoded = (await h.audioDecode.decodeAudioTracksToBuffers(src, [track], probe)).get(track);
          // The tone's 2.5 s away from the coder's edges (the decoded buffer
          // runs on in silence past the track's end).
          const mid = samples.subarray(3200, 36800);
          const rms = Math.sqrt(mid.reduce((sum, v) => sum + v * v, 0) / mid.length);
          return { length: samples.length, want: Math.ceil(decoded.duration * 16000), rms };
        } catch (e) {
          return { error: `${e.name}: ${e.message}` };
        }
      },
      [src, track],
    );

  test("a stem becomes 16 kHz mono samples at the tone's level; a missing track is refused", async () => {
    const got = await pcm(url("stems.mp4"), 2);
    assert.equal(got.length, got.want);
    // The tone has amplitude 1/8 on both channels; the down-mix keeps it.
    const db = 20 * Math.log10(got.rms / (0.125 / Math.SQRT2));
    assert.ok(Math.abs(db) < 1, `level ${db} dB from the tone's`);
    assert.deepEqual(await pcm(url("stems.mp4"), 5), {
      error: "Error: Couldn't read selected audio track 5 to transcribe.",
    });
  });

  test("a clip cut by the program's trim decodes, pre-roll and all", async () => {
    const db = join(home.env.XDG_CONFIG_HOME, APP_ID, "library.db");
    const now = "2026-05-27T16:16:39Z";
    execFileSync("sqlite3", ["-cmd", ".timeout 5000", db,
      `INSERT INTO clips (id, title, source_name, duration_seconds, size_bytes, width, height, fps, codec, container,
         created_at, updated_at, starred, tags, local_path, cloud_state, view_count)
       VALUES ('stems', 'Stems', 'Test', 3, 1, 160, 90, 10, 'h264', 'mp4', '${now}', '${now}', 0, '[]',
         '${join(clips, "stems.mp4")}', 'none', 0)`]);
    const trimmed = await command(program, "trim_clip", { id: "stems", startSeconds: 1.3, endSeconds: 2.2, mode: "copy" });
    assert.equal(trimmed.status, 200, JSON.stringify(trimmed.body));
    const got = await pcm(url(`${trimmed.body.id}.mp4`), 2);
    assert.equal(got.error, undefined);
    assert.equal(got.length, got.want);
  });

  test("the stand-in encoder's AAC decodes back with PCM frame f at f ÷ rate", async () => {
    const got = await harness.page.evaluate(async () => {
      const s = __torvexHarness.editor.standInAudioEncoder;
      const rate = 48000;
      const tone = (f) => 0.5 * Math.sin((2 * Math.PI * 440 * f) / rate);
      const channel = new MessageChannel();
      const stop = s.serveEncodesOnPort(channel.port1, s.bridgeEncodeRemote);
      const chunks = [];
      let config = null;
      const enc = new s.StandInAudioEncoder(
        (c, meta) => {
          chunks.push(c);
          config ??= meta?.decoderConfig ?? null;
        },
        () => {},
        s.remoteOverPort(channel.port2),
      );
      enc.configure({ codec: "mp4a.40.2", sampleRate: rate, numberOfChannels: 1, bitrate: 160000 });
      for (let first = 0; first < rate; first += 1024) {
        const n = Math.min(1024, rate - first);
        const data = Float32Array.from({ length: n }, (_, i) => tone(first + i));
        enc.encode(new AudioData({ format: "f32-planar", sampleRate: rate, numberOfChannels: 1, numberOfFrames: n, timestamp: Math.round((first / rate) * 1e6), data }));
      }
      await enc.flush();
      enc.close();
      stop();
      // Decode and compare each block with the tone at its own time.
      let error = 0;
      let count = 0;
      const dec = new AudioDecoder({
        output: (d) => {
          const plane = new Float32Array(d.numberOfFrames);
          d.copyTo(plane, { planeIndex: 0, format: "f32-planar" });
          const at = Math.round((d.timestamp / 1e6) * rate);
          if (at >= 2048 && at + d.numberOfFrames < rate - 2048) {
            for (let i = 0; i < plane.length; i++, count++) error += (plane[i] - tone(at + i)) ** 2;
          }
          d.close();
        },
        error: () => {},
      });
      dec.configure(config);
      for (const c of chunks) dec.decode(c);
      await dec.flush();
      return { first: chunks[0].timestamp, units: chunks.length, codec: config.codec, errorDb: 10 * Math.log10(error / count) };
    });
    assert.equal(got.first, -21333);
    assert.equal(got.codec, "mp4a.40.2");
    assert.ok(got.units >= 48, `${got.units} units`);
    assert.ok(got.errorDb < -30, `error ${got.errorDb} dB`);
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
        const failure = document.querySelector(".harness-captions [role=alert]")?.textContent ?? null;
        close();
        const commits = host.commits.map((p) => p.captions.map((c) => p.captionGroups[c.groupId].name));
        return {
          seen,
          commits,
          failure,
          toasts: h.toasts.toasts.map((t) => [t.tone, t.message]),
          calls: h.calls.map((c) => c.name).filter((n) => !n.startsWith("listen") && n !== "log_frontend" && n !== "set_ui_busy"),
        };
      },
      [join(clips, "talk.mp4"), url("talk.mp4")],
    );

  test("'Both' shows each stage, commits one step of grouped captions and releases the job last", { skip: noStandIns }, async () => {
    const got = await runBoth();
    const download = got.seen.filter((t) => /^Downloading speech model… \d+%$/.test(t));
    assert.ok(download.length >= 2, JSON.stringify(got.seen));
    assert.equal(download.at(-1), "Downloading speech model… 100%");
    assert.deepEqual(got.seen.slice(download.length), ["Transcribing your voice…", "Transcribing voice chat…", "Identifying speakers…"]);
    assert.deepEqual(got.commits.length, 1, JSON.stringify(got));
    // Ranked by talk time, so the friends need not come in caption order.
    assert.deepEqual([...new Set(got.commits[0])].sort(), ["Friend 1", "Friend 2", "Friend 3", "You"]);
    assert.deepEqual(got.toasts, [["success", `Added ${got.commits[0].length} captions.`]]);
    assert.deepEqual(
      got.calls.filter((n) => CAPTION_CALLS.includes(n)),
      ["begin_caption_job", "ensure_whisper_model", "transcribe_pcm", "transcribe_pcm", "ensure_diarize_models", "diarize_pcm", "cancel_caption_job"],
    );
  });

  test("without pinned models: the native text as a warning, no commit, the job released once", { skip: noStandIns }, async () => {
    writeFileSync(captionEnv.TORVEX_CAPTION_MODEL_MANIFEST, "[]");
    const got = await runBoth();
    assert.deepEqual(got.commits, []);
    assert.deepEqual(got.toasts, [["warning", NOT_CONFIGURED]]);
    // ...and in the panel where the button was pressed.
    assert.equal(got.failure, NOT_CONFIGURED);
    assert.deepEqual(got.calls.filter((n) => n === "cancel_caption_job"), ["cancel_caption_job"]);
  });
});
