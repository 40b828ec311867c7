// The editor's media helpers on the harness page of the real program in
// Chromium, over files ffmpeg makes in the clips folder at test time and read
// through the program's asset route. One program start serves every check.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { browserSkipped, makeHome, openHarness, startProgram, stopAll } from "./support.mjs";

const ffmpeg = (...args) => execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", ...args]);

describe("editor media helpers", { skip: browserSkipped ?? false }, () => {
  let home;
  let program;
  let harness;
  let clips;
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
    program = await startProgram(home);
    harness = await openHarness(program);
  });
  after(async () => {
    await harness?.close();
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
});
