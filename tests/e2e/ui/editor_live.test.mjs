// A clip the program recorded from a simulated monitor, edited and exported
// through the editor page only: trimmed, split, cut, captioned and turned
// down, saved to a file and to the library, the outputs read with ffprobe
// and ffmpeg. It times a real recording, so it runs with the live checks.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { APP_ID, browserSkipped, command, launchBrowser, makeHome, openEditorPage, openPage, startProgram, stopAll, waitFor } from "./support.mjs";

const SCALE = Number(process.env.TORVEX_TEST_TIME_SCALE) || 1;
const run = (tool, args) => execFileSync(tool, args, { encoding: "utf8" }).trim();
const CURRENT = "window.current = () => [...window.__torvexHarness.editor.openSessions][0];";

/** RMS level in dBFS of the first audio stream over [from, from + span). */
const rmsOf = (file, from, span) => {
  let text = "";
  try {
    text = execFileSync(
      "bash",
      ["-c", `ffmpeg -nostdin -hide_banner -nostats -ss ${from} -t ${span} -i "$0" -map 0:a:0 -af astats -f null - 2>&1 | awk '/RMS level dB/ { v = $NF } END { print v }'`, file],
      { encoding: "utf8" },
    );
  } catch (e) {
    text = String(e.stdout ?? "");
  }
  return Number(text.trim());
};

/** Mean absolute difference of a gray region of two frames. */
function regionDiff(a, ta, b, tb, crop) {
  const grab = (file, t) =>
    execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-ss", String(t), "-i", file, "-frames:v", "1", "-vf", `crop=${crop}`, "-f", "rawvideo", "-pix_fmt", "gray", "-"]);
  const x = grab(a, ta);
  const y = grab(b, tb);
  assert.equal(x.length, y.length);
  let sum = 0;
  for (let i = 0; i < x.length; i++) sum += Math.abs(x[i] - y[i]);
  return sum / x.length;
}

describe("editing a recorded clip", { skip: browserSkipped ?? false }, () => {
  let home, program, browser, view, source, clipId;
  const page = () => view.page;
  const inPage = (fn, arg) => page().evaluate(fn, arg);
  const toast = (text) => page().getByText(text, { exact: true }).waitFor({ timeout: 90_000 * SCALE });

  before(async () => {
    home = makeHome();
    const world = join(home.root, "world.json");
    writeFileSync(
      world,
      JSON.stringify({
        nvidia: true,
        monitors: [{ device: "\\\\.\\DISPLAY1", rect: [0, 0, 1280, 720], mode: { width: 1280, height: 720, hz: 60 } }],
        audio: { speakers: { hz: 440, peak: 3277 }, microphone: { hz: 1000, peak: 3277 } },
      }),
    );
    program = await startProgram(home, { TORVEX_SIM_WORLD: world });
    const started = await command(program, "start_recording", {
      sourceId: "wgc://monitor/1",
      width: 640,
      height: 360,
      targetFps: 30,
      bufferSeconds: 20,
      audioMode: "system",
      microphoneEnabled: true,
      microphoneNoiseSuppressionEnabled: false,
    });
    assert.equal(started.status, 200, JSON.stringify(started.body));
    await waitFor(
      "9 s in the ring",
      async () => (await command(program, "recording_status")).body?.buffered_seconds >= 9,
      30_000 * SCALE,
    );
    const saved = await command(program, "save_clip", { clipSeconds: 8 });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
    await command(program, "stop_recording");
    clipId = saved.body.id;
    source = saved.body.local_path;
    browser = await launchBrowser();
    view = await openPage(browser, program, { harness: true, viewport: { width: 1600, height: 900 }, init: CURRENT });
    await inPage(async () => {
      const { app } = __torvexHarness;
      await app.initBackend();
      app.stage = "app";
    });
  });
  after(async () => {
    await stopAll({ view, browser, program, home });
  });

  test("trim, split, cut, caption and volume, then both exports", async () => {
    const p = page();
    await waitFor("the clip in the list", () => inPage((id) => __torvexHarness.app.clips.some((c) => c.id === id), clipId));
    await openEditorPage(p, clipId);
    await p.locator(".item.video").first().click();
    const inField = p.getByRole("textbox", { name: "In" });
    await inField.fill("0:01.00");
    await inField.press("Enter");
    await waitFor("the in-point", () => inPage(() => Math.abs(current().project.video[0].sourceIn - 1) < 1e-6));
    await inPage(() => current().seek(3));
    await p.getByRole("toolbar", { name: "Timeline tools" }).getByRole("button", { name: "Split" }).click();
    await p.locator(".item.video").nth(1).click();
    await p.getByRole("toolbar", { name: "Timeline tools" }).getByRole("button", { name: "Delete" }).click();
    assert.equal(await inPage(() => current().project.video.length), 1);
    await inPage(() => current().seek(0));
    await p.getByRole("region", { name: "Captions" }).getByRole("button", { name: "Add caption at playhead" }).click();
    await p.getByRole("textbox", { name: "Caption text" }).fill("GG");
    await p.locator(".item.video").first().click();
    await p.getByRole("slider", { name: "Volume" }).fill("50");
    const shape = await inPage(() => ({ total: current().total, gain: current().project.video[0].audioGainDb }));
    assert.ok(Math.abs(shape.total - 3) < 1e-6, JSON.stringify(shape));
    assert.ok(Math.abs(shape.gain - 20 * Math.log10(0.5)) < 1e-6, JSON.stringify(shape));

    const file = join(home.root, "edited.mp4");
    await program.shellAction("dialog-answer", "", JSON.stringify({ path: file }));
    await p.locator("header.head").getByRole("button", { name: "Save file…" }).click();
    await toast("Exported a copy to this PC.");
    await p.locator("header.head").getByRole("button", { name: "Save to library" }).click();
    await toast("Saved an edited clip to your library.");
    const libraryId = await inPage(() => __torvexHarness.app.selectedClipId);
    const db = join(home.env.XDG_CONFIG_HOME, APP_ID, "library.db");
    const [libraryPath, duration] = run("sqlite3", [db, `select local_path || '|' || duration_seconds from clips where id='${libraryId}'`]).split("|");
    assert.equal(Number(duration), 3);

    const sourceLevel = rmsOf(source, 1, 3);
    for (const out of [file, libraryPath]) {
      const v = JSON.parse(
        run("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v", "-show_entries", "stream=codec_name,width,height,duration,nb_read_frames", "-of", "json", out]),
      ).streams;
      assert.deepEqual(v.map((s) => [s.codec_name, s.width, s.height]), [["h264", 640, 360]]);
      assert.ok(Math.abs(Number(v[0].duration) - 3) <= 1 / 30 + 1e-3, `${out}: ${v[0].duration}`);
      const inSource = run("ffprobe", ["-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time", "-of", "csv=p=0", source])
        .split("\n")
        .map(Number)
        .filter((t) => t >= 1 - 1e-3 && t < 4 - 1e-3).length;
      // One output frame per recorded frame of the span: 90 at a full 30 fps,
      // fewer where a busy machine painted the simulated monitor late.
      assert.ok(inSource >= 60, `the recording holds only ${inSource} frames in 3 s`);
      assert.ok(Math.abs(Number(v[0].nb_read_frames) - inSource) <= 1, `${out}: ${v[0].nb_read_frames} frames (the source has ${inSource} in its span)`);
      const a = JSON.parse(run("ffprobe", ["-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_name,sample_rate,channels,duration", "-of", "json", out])).streams;
      assert.deepEqual(a.map((s) => [s.codec_name, Number(s.sample_rate), s.channels]), [["aac", 48000, 2]]);
      assert.ok(Math.abs(Number(a[0].duration) - 3) <= 1024 / 48000 + 1e-3, `${out}: audio ${a[0].duration}`);
      const drop = sourceLevel - rmsOf(out, 0, 3);
      assert.ok(Math.abs(drop - 6) <= 1.5, `${out}: ${drop.toFixed(2)} dB below the source`);
      // Decoded at the file's own times: a recording's frames can lie closer
      // than one tick of ffmpeg's default frame-rate clock, which it would
      // report as repeated times though the file's own never repeat.
      assert.equal(run("bash", ["-c", 'ffmpeg -nostdin -v error -i "$0" -fps_mode passthrough -enc_time_base -1 -f null - 2>&1', out]), "");
    }
    // The caption (top centre) in both; the tab (top right) only in the file.
    const caption = "160:40:240:30";
    const tab = "200:70:430:10";
    assert.ok(regionDiff(file, 1.5, source, 2.5, caption) > 10, "the file shows the caption");
    assert.ok(regionDiff(libraryPath, 1.5, source, 2.5, caption) > 10, "the library copy shows the caption");
    assert.ok(regionDiff(file, 1.5, libraryPath, 1.5, tab) > 10, "the file shows the watermark");
    assert.ok(regionDiff(libraryPath, 1.5, source, 2.5, tab) < 8, "the library copy has none");
  });
});
