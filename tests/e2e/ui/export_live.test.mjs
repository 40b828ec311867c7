// A clip the running program recorded from a simulated monitor, speakers and
// microphone, exported through the worker on the harness page. The recording
// runs on the real clock, so this suite runs alone with the live checks.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { after, before, describe, test } from "node:test";
import { adts, exportTo, probe, QUICK, streams } from "./exporting.mjs";
import { browserSkipped, command, makeHome, openHarness, startProgram, stopAll } from "./support.mjs";

// The speakers play 440 Hz and the microphone 1 kHz.
const TONES = { speakers: 440, microphone: 1000 };
const WORLD = {
  nvidia: true,
  monitors: [{ device: "\\\\.\\DISPLAY1", rect: [0, 0, 1280, 720], mode: { width: 1280, height: 720, hz: 60 } }],
  audio: { speakers: { hz: TONES.speakers, peak: 3277 }, microphone: { hz: TONES.microphone, peak: 3277 } },
};
const CLIP_SECONDS = 2;

/** The longest time between two video frames of the file, in seconds. */
function longestFrame(file) {
  const times = probe(file, "-select_streams", "v:0", "-show_entries", "packet=pts_time")
    .packets.map((p) => Number(p.pts_time))
    .sort((a, b) => a - b);
  return times.slice(1).reduce((most, t, i) => Math.max(most, t - times[i]), 0);
}

/** The power of one frequency in the samples (Goertzel). */
function power(samples, rate, hz) {
  const k = (2 * Math.cos((2 * Math.PI * hz) / rate));
  let s1 = 0;
  let s2 = 0;
  for (const x of samples) {
    const s = x + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

describe("a recorded clip through the export worker", { skip: browserSkipped ?? false }, () => {
  let home;
  let program;
  let harness;
  let clip;

  before(async () => {
    home = makeHome();
    const world = join(home.root, "world.json");
    writeFileSync(world, JSON.stringify(WORLD));
    program = await startProgram(home, { TORVEX_SIM_WORLD: world });
    const started = await command(program, "start_recording", {
      sourceId: "wgc://monitor/1", width: 640, height: 360, targetFps: 30, bufferSeconds: 10,
      audioMode: "system", microphoneEnabled: true, microphoneNoiseSuppressionEnabled: false,
    });
    assert.equal(started.status, 200, JSON.stringify(started.body));
    // The ring fills on the real clock: polled until it holds the clip and a second more.
    const deadline = Date.now() + 20_000 * (Number(process.env.TORVEX_TEST_TIME_SCALE) || 1);
    for (;;) {
      const status = await command(program, "recording_status");
      assert.equal(status.body?.active, true, JSON.stringify(status.body));
      if (status.body.buffered_seconds >= CLIP_SECONDS + 1) break;
      assert.ok(Date.now() < deadline, `the ring holds ${status.body.buffered_seconds} s`);
      await delay(200);
    }
    const saved = await command(program, "save_clip", { clipSeconds: CLIP_SECONDS });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
    clip = saved.body;
    // The export gets the machine to itself.
    assert.equal((await command(program, "stop_recording")).status, 200);
    harness = await openHarness(program);
  });
  after(async () => {
    await harness?.close();
    await stopAll({ program, home });
  });

  test("exports with its frames, its length and its audio, and decodes its stems in its labels' order", async () => {
    const out = `${clip.local_path.replace(/\.mp4$/, "")}-export.mp4`;
    const got = await exportTo(harness.page, out, { src: clip.local_path }, QUICK);
    assert.equal(got.ok, true, got.message);
    const [sv] = streams(clip.local_path);
    const [ov, oa] = streams(out);
    // A recording's frames come when the clock delivers them, so its last
    // frame can last longer than the nominal one the export gives its own.
    const frame = Math.max(1 / clip.fps, longestFrame(clip.local_path));
    assert.ok(Math.abs(Number(ov.nb_read_frames) - Number(sv.nb_read_frames)) <= 1, `frames ${ov.nb_read_frames} of ${sv.nb_read_frames}`);
    assert.ok(Math.abs(Number(ov.duration) - Number(sv.duration)) <= frame + 1e-6, `duration ${ov.duration} of ${sv.duration} (longest frame ${frame})`);
    assert.equal(oa.codec_name, "aac");
    assert.ok(adts(out).equals(adts(clip.local_path, "0:a:0")), "the audio packets are the clip's first track's");

    // Tracks 1 and 2 are the stems, one label each.
    assert.equal(clip.audio_track_labels.length, 2, JSON.stringify(clip.audio_track_labels));
    const url = `/asset?path=${encodeURIComponent(clip.local_path)}&token=${program.bridge.token}`;
    const stems = await harness.page.evaluate(async (src) => {
      const ctx = new OfflineAudioContext(1, 1, 48000);
      const got = await __torvexHarness.editor.audioDecode.decodeAudioTracksToBuffers(src, [1, 2], ctx);
      return [...got].map(([index, b]) => ({ index, rate: b.sampleRate, samples: Array.from(b.getChannelData(0).subarray(0, 24000)) }));
    }, url);
    assert.deepEqual(stems.map((s) => s.index), [1, 2]);
    const heard = stems.map((s) => (power(s.samples, s.rate, TONES.speakers) > power(s.samples, s.rate, TONES.microphone) ? TONES.speakers : TONES.microphone));
    const expected = clip.audio_track_labels.map((label) => (/microphone/i.test(label) ? TONES.microphone : TONES.speakers));
    assert.deepEqual(heard, expected, `tones ${heard} under the labels ${JSON.stringify(clip.audio_track_labels)}`);
    assert.deepEqual([...heard].sort((a, b) => a - b), [TONES.speakers, TONES.microphone]);
  });
});
