// The export dialog, the editor's exports and the live preview's playback on
// the harness page of the real program in Chromium: clip rows written with
// the sqlite3 CLI over ffmpeg fixtures, save dialogs answered through the
// dialog stand-in, outputs read back with ffprobe. One program start.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, linkSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { APP_ID, browserSkipped, launchBrowser, makeHome, openEditorPage, openPage, startProgram, stopAll, waitFor } from "./support.mjs";

const VIEWPORT = { width: 1600, height: 900 };
const SCALE = Number(process.env.TORVEX_TEST_TIME_SCALE) || 1;
const RENDER_WAIT_MS = 90_000 * SCALE;
const NOTES = process.env.TORVEX_NOTES_DIR ?? null;
const run = (tool, args, input) => execFileSync(tool, args, { encoding: "utf8", input }).trim();
const ffmpeg = (...args) => execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", ...args]);
const quote = (text) => (text === null ? "NULL" : `'${String(text).replaceAll("'", "''")}'`);
const CURRENT = "window.current = () => [...window.__torvexHarness.editor.openSessions][0];";
// Every gain node the page makes, with the last level asked of it and
// whether it was let go, so a check can read what the stems play at.
const GAINS = `
  window.__gains = [];
  const make = AudioContext.prototype.createGain;
  AudioContext.prototype.createGain = function () {
    const node = make.call(this);
    const entry = { node, gone: false };
    window.__gains.push(entry);
    const target = node.gain.setTargetAtTime.bind(node.gain);
    node.gain.setTargetAtTime = (v, t, c) => { entry.target = v; return target(v, t, c); };
    const disconnect = node.disconnect.bind(node);
    node.disconnect = (...a) => { entry.gone = true; return disconnect(...a); };
    return node;
  };`;

function probe(file) {
  return JSON.parse(run("ffprobe", ["-v", "error", "-show_streams", "-show_format", "-of", "json", file]));
}

/** Mean absolute difference of one region of the frame at `t` in two files. */
function regionDiff(a, b, t, crop) {
  const grab = (file) =>
    execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-ss", String(t), "-i", file, "-frames:v", "1", "-vf", `crop=${crop}`, "-f", "rawvideo", "-pix_fmt", "gray", "-"], { maxBuffer: 64 << 20 });
  const x = grab(a);
  const y = grab(b);
  assert.equal(x.length, y.length);
  let sum = 0;
  for (let i = 0; i < x.length; i++) sum += Math.abs(x[i] - y[i]);
  return sum / x.length;
}

/**
 * The file's sound as mono 48 kHz samples, checked span by span: silence
 * (0 Hz) or a tone of the given pitch, from its zero crossings.
 */
function assertTones(file, spans) {
  const pcm = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-i", file, "-map", "0:a", "-ac", "1", "-ar", "48000", "-f", "f32le", "-"], { maxBuffer: 64 << 20 });
  const samples = new Float32Array(pcm.buffer, pcm.byteOffset, pcm.byteLength / 4);
  for (const [from, to, hz] of spans) {
    const part = samples.subarray(Math.round(from * 48000), Math.round(to * 48000));
    let energy = 0;
    let crossings = 0;
    for (let i = 0; i < part.length; i++) {
      energy += part[i] * part[i];
      if (i > 0 && part[i - 1] < 0 !== part[i] < 0) crossings++;
    }
    const got = { rms: Math.sqrt(energy / part.length), hz: crossings / 2 / (to - from) };
    if (hz === 0) assert.ok(got.rms < 0.005, `silence at ${from}-${to} s: ${JSON.stringify(got)}`);
    else assert.ok(got.rms > 0.05 && Math.abs(got.hz - hz) < 3, `${hz} Hz at ${from}-${to} s: ${JSON.stringify(got)}`);
  }
}

function insertClip(db, { id, title, path, container = "mp4", duration = 6, labels = ["Game"] }) {
  const now = new Date().toISOString();
  const values = [
    quote(id), quote(title), quote("Harbor Kart"), duration, 100000, 320, 180, 30, quote("h264"), quote(container),
    quote(now), quote(now), 0, quote("[]"), quote(path), quote("none"), "NULL", "NULL", "NULL", "NULL", 0,
    "NULL", "NULL", quote(JSON.stringify(labels)),
  ];
  run("sqlite3", ["-cmd", ".timeout 5000", db], `INSERT INTO clips VALUES (${values.join(", ")});`);
}

describe("exports and the live preview", { skip: browserSkipped ?? false }, () => {
  let home, program, browser, view, clips, db, video, second;
  const page = () => view.page;
  const inPage = (fn, arg) => page().evaluate(fn, arg);
  const sql = (query) => run("sqlite3", ["-cmd", ".timeout 5000", db, query]);
  const answer = (path) => program.shellAction("dialog-answer", "", JSON.stringify(path ? { path } : { cancel: true }));
  const clearToasts = () => inPage(() => __torvexHarness.toasts.toasts.splice(0));
  const toast = (text, timeout = RENDER_WAIT_MS) =>
    page()
      .getByText(text, { exact: true })
      .waitFor({ timeout })
      .catch(async (e) => {
        throw new Error(`${e.message}\ntoasts: ${JSON.stringify(await inPage(() => __torvexHarness.toasts.toasts.map((t) => t.message)))}`);
      });

  before(async () => {
    home = makeHome();
    clips = join(home.env.XDG_DATA_HOME, "Torvexd", "clips");
    mkdirSync(clips, { recursive: true });
    // 6 s at 30 fps with a tone; a 3 s second file of another picture.
    video = join(home.root, "fixture.mp4");
    ffmpeg(
      "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:d=6",
      "-f", "lavfi", "-i", "sine=f=440:r=48000:d=6",
      "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p",
      "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", video,
    );
    second = join(clips, "second.mp4");
    ffmpeg(
      "-f", "lavfi", "-i", "smptebars=size=320x180:rate=30:d=3",
      "-f", "lavfi", "-i", "sine=f=660:r=48000:d=3",
      "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p",
      "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", second,
    );
    // The vertical render is 1080 × 1920: a short clip keeps it cheap.
    const short = join(clips, "qx-tall.mp4");
    ffmpeg("-i", video, "-t", "1.5", "-c", "copy", short);
    program = await startProgram(home);
    db = join(home.env.XDG_CONFIG_HOME, APP_ID, "library.db");
    for (const id of ["qx-main", "qx-edit"]) linkSync(video, join(clips, `${id}.mp4`));
    // As the recorder writes them: the mix, then one track per source.
    ffmpeg(
      "-i", video, "-f", "lavfi", "-i", "sine=f=220:r=48000:d=6", "-f", "lavfi", "-i", "sine=f=880:r=48000:d=6",
      "-map", "0:v", "-map", "0:a", "-map", "1:a", "-map", "2:a", "-c:v", "copy", "-c:a", "aac", "-b:a", "64k",
      "-movflags", "+faststart", join(clips, "qx-play.mp4"),
    );
    insertClip(db, { id: "qx-main", title: "My: clip?", path: join(clips, "qx-main.mp4") });
    insertClip(db, { id: "qx-edit", title: "Harbor sprint", path: join(clips, "qx-edit.mp4") });
    insertClip(db, { id: "qx-play", title: "Two files", path: join(clips, "qx-play.mp4"), labels: ["target", "microphone"] });
    insertClip(db, { id: "qx-tall", title: "My: clip?", path: short, duration: 2 });
    // A segment bundle: the row's file is its manifest.
    const bundle = join(clips, "bundle-1");
    mkdirSync(bundle);
    writeFileSync(join(bundle, "clip.torvexclip.json"), JSON.stringify({ segments: ["seg-0.mp4"] }));
    insertClip(db, { id: "qx-bundle", title: "Bundle", path: join(bundle, "clip.torvexclip.json"), container: "bundle" });
    browser = await launchBrowser();
    view = await openPage(browser, program, { harness: true, viewport: VIEWPORT, init: CURRENT + GAINS });
    await inPage(async () => {
      const { app } = __torvexHarness;
      await app.initBackend();
      app.stage = "app";
    });
  });
  after(async () => {
    await stopAll({ view, browser, program, home });
  });

  async function openClip(id) {
    await inPage((clipId) => {
      const { app } = __torvexHarness;
      app.selectedClipId = clipId;
      app.view = "inspector";
    }, id);
    await page().getByRole("region", { name: "Clip view" }).waitFor();
  }

  const openEditor = (id) => openEditorPage(page(), id);

  const closeSheet = async () => {
    const close = page().getByRole("button", { name: "Close details" });
    if ((await close.count()) > 0) await close.click();
    await page().setViewportSize(VIEWPORT);
  };

  // The details sheet of the narrow layout carries "Export a copy…". Well
  // under 1,100 px the stage is narrow whatever its height, so the sheet
  // cannot close again under the click.
  const openDialog = async () => {
    await page().setViewportSize({ width: 1000, height: 800 });
    const sheet = page().getByRole("dialog", { name: "Details" });
    if ((await sheet.count()) === 0) await page().getByRole("button", { name: "Details", exact: true }).click();
    await sheet.getByRole("button", { name: "Export a copy…" }).first().click();
    const dialog = page().getByRole("dialog", { name: "Export clip" });
    await dialog.waitFor();
    return dialog;
  };

  test("quick export through the dialog: the byte copy, the suggested name, vertical with the watermark, a bundle refused", async () => {
    await openClip("qx-main");
    let dialog = await openDialog();
    await dialog.getByRole("switch", { name: "Torvexd watermark" }).uncheck();
    assert.equal(await dialog.getByRole("radiogroup", { name: "Watermark color" }).count(), 0);
    const copy = join(home.root, "copy.mp4");
    await answer(copy);
    await dialog.getByRole("button", { name: "Export clip…" }).click();
    await toast("Exported a copy to this PC.");
    execFileSync("cmp", [copy, video]);
    const asked = await inPage(() => __torvexHarness.calls.filter((c) => c.service && c.name === "dialog.save").map((c) => c.args));
    assert.match(JSON.stringify(asked.at(-1)), /[":/\\]My clip\.mp4"/);

    // Vertical, the watermark on in white.
    await clearToasts();
    await closeSheet();
    await openClip("qx-tall");
    dialog = await openDialog();
    await dialog.getByRole("button", { name: /^Vertical/ }).click();
    await dialog.getByText("Fills the screen; the sides are cropped.").waitFor();
    const white = dialog.getByRole("radiogroup", { name: "Watermark color" }).getByRole("radio", { name: /^White/ });
    await white.click();
    assert.equal(await white.getAttribute("aria-checked"), "true");
    assert.equal(await inPage(() => localStorage.getItem("torvexd.watermarkInk")), "white");
    if (NOTES) await page().screenshot({ path: join(NOTES, "issue-50-dialog.png") });
    const tall = join(home.root, "tall.mp4");
    await answer(tall);
    await dialog.getByRole("button", { name: "Export clip…" }).click();
    await toast("Exported a copy to this PC.");
    const asked2 = await inPage(() => __torvexHarness.calls.filter((c) => c.service && c.name === "dialog.save").map((c) => c.args));
    assert.match(JSON.stringify(asked2.at(-1)), /[":/\\]My clip \(vertical\)\.mp4"/);
    const streams = probe(tall).streams.filter((s) => s.codec_type === "video");
    assert.deepEqual([streams[0].codec_name, streams[0].width, streams[0].height], ["h264", 1080, 1920]);
    // The same render without the watermark: the card is in the top band
    // (the 22 % above the gameplay) and nowhere below it.
    await clearToasts();
    const plain = join(home.root, "tall-plain.mp4");
    await answer(plain);
    await inPage(() => __torvexHarness.app.exportClip("qx-tall", { vertical: true, watermark: false }));
    await toast("Exported a copy to this PC.");
    assert.ok(regionDiff(tall, plain, 1, "600:300:240:60") > 12, "the card is drawn in the top band");
    assert.ok(regionDiff(tall, plain, 1, "1080:1400:0:480") < 3, "and nothing below it");

    // The bundle: the dialog's button is disabled and the store refuses it.
    await clearToasts();
    await openClip("qx-bundle");
    dialog = await openDialog();
    assert.equal(await dialog.getByRole("button", { name: "Export clip…" }).isDisabled(), true);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    const dialogs = () => inPage(() => __torvexHarness.calls.filter((c) => c.service && c.name === "dialog.save").length);
    const asks = await dialogs();
    await inPage(() => __torvexHarness.app.exportClip("qx-bundle", { vertical: false, watermark: false }));
    await toast("Could not export that clip.", 10_000);
    // Refused before any save dialog, so nothing can be written.
    assert.equal(await dialogs(), asks);
    assert.equal(await inPage(() => __torvexHarness.calls.filter((c) => c.name === "save_exported_clip").length), 3);
    await closeSheet();
  });

  /** Mixed sound goes to the native encoder last: held there, the next export
   * waits at its final stage until `window.__release()`. The project before is
   * kept in `window.__before`. */
  const holdAtAudioEncode = () =>
    inPage(() => {
      const s = current();
      window.__before = s.project;
      s.commitStep(__torvexHarness.editor.edl.setAudioMuted(s.project, true));
      const shell = window.__TORVEX_SHELL__;
      const invoke = shell.invoke;
      let release;
      const gate = new Promise((resolve) => (release = resolve));
      window.__held = false;
      shell.invoke = (name, args) => {
        if (name !== "encode_export_audio") return invoke.call(shell, name, args);
        window.__held = true;
        return gate.then(() => invoke.call(shell, name, args));
      };
      window.__release = () => {
        shell.invoke = invoke;
        release();
      };
    });

  test("editor exports: a file with the watermark, a library copy without it, a cancel that saves nothing", async () => {
    await clearToasts();
    await openEditor("qx-edit");
    if (NOTES) await page().screenshot({ path: join(NOTES, "issue-50-preview.png") });
    const header = page().locator("header.head");
    const total = await inPage(() => current().total);
    const file = join(home.root, "edited.mp4");
    await answer(file);
    await header.getByRole("button", { name: "Save file…" }).click();
    await toast("Exported a copy to this PC.");
    const v = probe(file).streams.find((s) => s.codec_type === "video");
    assert.equal(v.codec_name, "h264");
    assert.ok(Math.abs(Number(v.duration) - total) <= 1 / 30 + 1e-3, `${v.duration} vs ${total}`);

    const before = Number(sql("select count(*) from clips"));
    await clearToasts();
    await header.getByRole("button", { name: "Save to library" }).click();
    await toast("Saved an edited clip to your library.");
    const shown = await inPage(() => ({ view: __torvexHarness.app.view, id: __torvexHarness.app.selectedClipId }));
    assert.equal(shown.view, "inspector");
    const row = sql(`select title || '|' || local_path from clips where id='${shown.id}'`).split("|");
    assert.equal(row[0], "Harbor sprint (edited)");
    assert.equal(Number(sql("select count(*) from clips")), before + 1);
    await waitFor("the new clip's thumbnail", () => existsSync(join(clips, "thumbs", `${shown.id}.jpg`)), 20_000 * SCALE);
    // The tab's corner (top right): marked in the file, clean in the library copy.
    const tab = "100:40:210:5";
    const library = row[1];
    assert.ok(regionDiff(file, video, 2, tab) > 12, "the file shows the watermark");
    assert.ok(regionDiff(library, video, 2, tab) < 6, "the library copy has none");
    // ...and the button says so where the choice is made.
    await openEditor("qx-edit");
    assert.match(await header.getByRole("button", { name: "Save to library" }).getAttribute("title"), /without the watermark/);

    // One export per gesture: a double-click (its second click on the
    // "Cancel" that replaces the button) and three clicks in one task.
    for (const [how, press] of [
      ["a double-click", (button) => button.dblclick()],
      ["three clicks in one task", (button) => button.evaluate((el) => [1, 2, 3].forEach(() => el.click()))],
    ]) {
      await clearToasts();
      const had = Number(sql("select count(*) from clips"));
      await openEditor("qx-edit");
      await press(header.getByRole("button", { name: "Save to library" }));
      await toast("Saved an edited clip to your library.");
      await page().waitForFunction(() => __torvexHarness.app.exportJob === null);
      const messages = await inPage(() => __torvexHarness.toasts.toasts.map((t) => t.message));
      assert.deepEqual(messages.filter((m) => /export|saved/i.test(m)), ["Saved an edited clip to your library."], how);
      assert.equal(Number(sql("select count(*) from clips")), had + 1, how);
    }

    // Cancel while it runs: held at its last step, a short export cannot end before the click lands.
    await clearToasts();
    const count = Number(sql("select count(*) from clips"));
    const files = readdirSync(clips).length;
    await openEditor("qx-edit");
    await holdAtAudioEncode();
    await header.getByRole("button", { name: "Save to library" }).click();
    await page().waitForFunction(() => window.__held, null, { timeout: RENDER_WAIT_MS });
    await header.getByRole("button", { name: "Cancel" }).click();
    await toast("Export canceled.", 20_000);
    await inPage(() => window.__release());
    assert.equal(Number(sql("select count(*) from clips")), count);
    assert.equal(readdirSync(clips).length, files);
    await inPage(() => current().commitStep(window.__before));
  });

  test("audio imported from a WAV and an MP3 exports into the AAC track, each at its place and pitch; an unreadable source is named", async () => {
    // 44.1 kHz mono and 48 kHz stereo, under a 48 kHz stereo recording.
    const wav = join(home.root, "voice.wav");
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=2", "-ac", "1", wav);
    const mp3 = join(home.root, "theme.mp3");
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=550:sample_rate=48000:duration=2", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", mp3);
    await clearToasts();
    await openEditor("qx-edit");
    const header = page().locator("header.head");
    const count = Number(sql("select count(*) from clips"));
    // Only the imports sound: the recording's own audio is muted.
    await inPage(() => {
      const s = current();
      window.__before = s.project;
      s.commitStep(__torvexHarness.editor.edl.setAudioMuted(s.project, true));
    });
    for (const [path, at] of [[wav, 0.5], [mp3, 3.5]]) {
      await inPage((t) => current().seek(t), at);
      await answer(path);
      await page().getByTitle("Music, effect or voice-over").click();
      await page().waitForFunction((t) => current().project.audio.some((a) => Math.abs(a.timelineStart - t) < 1e-6), at);
    }
    const asked = await inPage(() => __torvexHarness.calls.filter((c) => c.service && c.name === "dialog.open").map((c) => c.args));
    assert.deepEqual(asked.slice(-2).map((a) => [a.title, a.filters]), Array(2).fill(["Import audio", [{ name: "Audio", extensions: ["mp3", "m4a", "aac", "wav", "ogg"] }]]));
    const total = await inPage(() => current().total);
    const file = join(home.root, "imported-sound.mp4");
    await answer(file);
    await header.getByRole("button", { name: "Save file…" }).click();
    await toast("Exported a copy to this PC.");
    const a = probe(file).streams.find((s) => s.codec_type === "audio");
    assert.equal(a.codec_name, "aac");
    assert.ok(Math.abs(Number(a.duration) - total) < 0.05, `${a.duration} vs ${total}`);
    // Each tone where it was put, at its own pitch.
    assertTones(file, [[0.1, 0.4, 0], [0.7, 2.3, 330], [2.7, 3.3, 0], [3.7, 5.3, 550], [5.7, 5.95, 0]]);

    // Sources no export can read end it with a sentence naming the file,
    // whether the container cannot be parsed or the codec cannot be decoded here.
    const noise = join(home.root, "noise.ogg");
    writeFileSync(noise, Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7919) % 251)));
    const hevc = join(home.root, "picture.mkv");
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:d=1", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", hevc);
    for (const [path, kind] of [[noise, "audio"], [hevc, "overlay"]]) {
      await clearToasts();
      await inPage(([path, kind]) => {
        const { edl } = __torvexHarness.editor;
        const s = current();
        let p = edl.addSource(window.__before, { id: "imp-bad", localPath: path, durationSeconds: 1, width: 320, height: 180, fps: 30, hasAudio: kind === "audio", label: "imp-bad" });
        p = kind === "audio" ? edl.addAudio(p, { sourceId: "imp-bad", sourceOut: 1 }).project : edl.addOverlay(p, { sourceId: "imp-bad", sourceOut: 1 }).project;
        s.commitStep(p);
      }, [path, kind]);
      await header.getByRole("button", { name: "Save to library" }).click();
      await toast(`Export failed: “${path.split("/").pop()}” can't be read for export.`);
      assert.equal(Number(sql("select count(*) from clips")), count, kind);
    }
    await inPage(() => current().commitStep(window.__before));
  });

  test("every other container the pickers offer exports: MOV, WebM and MKV clips, Ogg, ADTS and M4A audio", async () => {
    const tone = (hz) => ["-f", "lavfi", "-i", `sine=frequency=${hz}:sample_rate=48000:duration=1`];
    const picture = ["-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:d=1"];
    const clipsIn = [
      ["clip.mov", [...picture, ...tone(660), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"]],
      ["clip.webm", [...picture, ...tone(770), "-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus"]],
      ["clip.mkv", [...picture, ...tone(880), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "libvorbis"]],
    ];
    const audioIn = [
      ["music.ogg", [...tone(300), "-c:a", "libvorbis"], 9],
      ["music.aac", [...tone(350), "-c:a", "aac"], 10],
      ["music.m4a", [...tone(400), "-c:a", "aac"], 11],
    ];
    for (const [name, args] of [...clipsIn, ...audioIn]) ffmpeg(...args, join(home.root, name));
    await clearToasts();
    await openEditor("qx-edit");
    await inPage(() => (window.__before = current().project));
    for (const [name] of clipsIn) {
      const had = await inPage(() => current().project.video.length);
      await answer(join(home.root, name));
      await page().getByTitle("Append a video to the main track").click();
      await page().waitForFunction((n) => current().project.video.length === n, had + 1);
    }
    for (const [name, , at] of audioIn) {
      await inPage((t) => current().seek(t), at);
      await answer(join(home.root, name));
      await page().getByTitle("Music, effect or voice-over").click();
      await page().waitForFunction((t) => current().project.audio.some((a) => Math.abs(a.timelineStart - t) < 1e-6), at);
    }
    const video = await inPage(() => __torvexHarness.calls.filter((c) => c.service && c.name === "dialog.open").at(-4).args);
    assert.deepEqual([video.title, video.filters], ["Add clip to the track", [{ name: "Video", extensions: ["mp4", "mov", "webm", "mkv"] }]]);
    const total = await inPage(() => current().total);
    assert.ok(Math.abs(total - 12) < 0.05, `${total}`);
    const file = join(home.root, "containers.mp4");
    await answer(file);
    await page().locator("header.head").getByRole("button", { name: "Save file…" }).click();
    await toast("Exported a copy to this PC.");
    const streams = probe(file).streams;
    assert.deepEqual(streams.map((s) => s.codec_name).sort(), ["aac", "h264"]);
    for (const s of streams) assert.ok(Math.abs(Number(s.duration) - total) < 0.05, `${s.codec_type} ${s.duration} vs ${total}`);
    assertTones(file, [[3, 5.8, 440], [6.2, 6.8, 660], [7.2, 7.8, 770], [8.2, 8.8, 880], [9.2, 9.8, 300], [10.2, 10.8, 350], [11.2, 11.8, 400]]);
    // The clips' pictures are there, then the black tail.
    const luma = (t) => {
      const px = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-ss", String(t), "-i", file, "-frames:v", "1", "-vf", "scale=16:9", "-f", "rawvideo", "-pix_fmt", "gray", "-"]);
      return px.reduce((a, b) => a + b, 0) / px.length;
    };
    for (const t of [6.5, 7.5, 8.5]) assert.ok(luma(t) > 40, `picture at ${t} s: ${luma(t)}`);
    assert.ok(luma(10.5) < 30, `black tail: ${luma(10.5)}`);
    await inPage(() => current().commitStep(window.__before));
  });

  test("an export left running outside the editor shows its progress there until it ends", async () => {
    await clearToasts();
    await openEditor("qx-edit");
    await holdAtAudioEncode();
    const file = join(home.root, "left-running.mp4");
    await answer(file);
    await page().locator("header.head").getByRole("button", { name: "Save file…" }).click();
    await page().waitForFunction(() => window.__held, null, { timeout: RENDER_WAIT_MS });
    await page().getByRole("button", { name: "‹ Back to clip" }).click();
    await page().getByRole("region", { name: "Clip view" }).waitFor();
    const notice = page().locator(".toast-host").getByText(/^Exporting \d+%$/);
    await notice.waitFor();
    assert.match(await notice.innerText(), /^Exporting 9[5-9]%$/);
    if (NOTES) await page().screenshot({ path: join(NOTES, "export-away.png") });
    await inPage(() => window.__release());
    await toast("Exported a copy to this PC.");
    await notice.waitFor({ state: "detached" });
    assert.ok(probe(file).streams.some((s) => s.codec_type === "audio"));
    await openEditor("qx-edit");
    await inPage(() => current().commitStep(window.__before));
  });

  test("an export that fades in gets its thumbnail from a frame after the fade, not the black first one", async () => {
    await clearToasts();
    await openEditor("qx-edit");
    await inPage(() => {
      const s = current();
      window.__before = s.project;
      s.commitStep(__torvexHarness.editor.edl.setFadeIn(s.project, 2));
    });
    await page().locator("header.head").getByRole("button", { name: "Save to library" }).click();
    await toast("Saved an edited clip to your library.");
    const id = await inPage(() => __torvexHarness.app.selectedClipId);
    const thumb = join(clips, "thumbs", `${id}.jpg`);
    await waitFor("the faded clip's thumbnail", () => existsSync(thumb), 20_000 * SCALE);
    const library = sql(`select local_path from clips where id='${id}'`);
    const luma = (file) => {
      const px = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-i", file, "-frames:v", "1", "-vf", "scale=16:9", "-f", "rawvideo", "-pix_fmt", "gray", "-"]);
      return px.reduce((a, b) => a + b, 0) / px.length;
    };
    assert.ok(luma(library) < 16, "the export itself starts black");
    assert.ok(luma(thumb) > 40, `thumbnail brightness ${luma(thumb)}`);
    await openEditor("qx-edit");
    await inPage(() => current().commitStep(window.__before));
  });

  test("playback: across two files with the clock held, a black tail that loops, muting silences the element and the stems", async () => {
    await openEditor("qx-play");
    // A second file on the main track and a caption past the video's end.
    await inPage((path) => {
      const { edl } = __torvexHarness.editor;
      const s = current();
      let p = edl.addSource(s.project, { id: "imp-2", localPath: path, durationSeconds: 3, width: 320, height: 180, fps: 30, hasAudio: true, label: "second" });
      p = edl.appendVideoClip(p, { sourceId: "imp-2", sourceIn: 0, sourceOut: 3 }).project;
      p = edl.addCaption(p, { timelineStart: 8.2, text: "THE END" }).project;
      s.commitStep(p);
    }, second);
    assert.ok(Math.abs((await inPage(() => current().total)) - 11.2) < 0.01);
    await inPage(() => {
      window.__times = [];
      const s = current();
      const tick = () => {
        window.__times.push(s.playhead);
        if (window.__times.length < 20000) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      s.seek(5);
      s.playing = true;
    });
    // Into the second file, then into the tail, then looped to the start.
    await page().waitForFunction(() => current().playhead > 6.5, null, { timeout: 20_000 * SCALE });
    const source = await inPage(() => document.querySelector(".preview video.source").currentSrc);
    assert.match(source, /second\.mp4/);
    // The tail past the video is black but for the caption and the watermark.
    await page().waitForFunction(
      () => {
        const at = current().playhead;
        if (at < 9.3 || at > 11) return false;
        const c = document.querySelector(".preview canvas.picture");
        const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        let dark = 0;
        // Opaque too: a clear canvas would show the paused video under it.
        for (let i = 0; i < px.length; i += 4) dark += px[i + 3] === 255 && Math.max(px[i], px[i + 1], px[i + 2]) < 24;
        window.__tailDark = dark / (px.length / 4);
        return true;
      },
      null,
      { timeout: 20_000 * SCALE },
    );
    const tailDark = await inPage(() => window.__tailDark);
    assert.ok(tailDark > 0.85, `dark share of the tail: ${tailDark}`);
    await page().waitForFunction(() => window.__times.some((t, i) => i > 0 && t < 1 && window.__times[i - 1] > 10), null, { timeout: 20_000 * SCALE });
    const times = await inPage(() => window.__times);
    let backs = 0;
    for (let i = 1; i < times.length; i++) if (times[i] < times[i - 1] - 1e-6) backs++;
    assert.equal(backs, 1, "reported times go back only at the loop");
    // Muting the recording's audio: the element and everything else at 0.
    await inPage(() => {
      const s = current();
      s.commitStep(__torvexHarness.editor.edl.setAudioMuted(s.project, true));
    });
    await page().waitForFunction(() => document.querySelector(".preview video.source").volume === 0, null, { timeout: 5000 });

    // Detached, the first clip's two stems play through gains of their own;
    // muting takes those to 0 too.
    await inPage(() => {
      const s = current();
      let p = __torvexHarness.editor.edl.setAudioMuted(s.project, false);
      p = __torvexHarness.editor.edl.detachAudio(p, p.video[0].id);
      s.commitStep(p);
      s.seek(1);
    });
    const stemGains = () =>
      inPage(() => window.__gains.filter((g) => !g.gone).map((g) => (g.target === undefined ? g.node.gain.value : g.target)));
    await waitFor("both stems playing at full gain", async () => (await stemGains()).filter((v) => v > 0.9).length === 2, 20_000 * SCALE);
    await inPage(() => {
      const s = current();
      s.commitStep(__torvexHarness.editor.edl.setAudioMuted(s.project, true));
    });
    await waitFor("every stem gain at 0", async () => {
      const gains = await stemGains();
      return gains.length > 0 && gains.every((v) => v === 0);
    }, 5000 * SCALE);
    await inPage(() => (current().playing = false));

    // A caption dragged to the middle of the picture lands on both guides.
    await inPage(() => current().seek(9));
    const zone = page().locator(".preview [data-caption]");
    await zone.waitFor();
    const from = await zone.boundingBox();
    const surface = await page().locator(".preview .surface").boundingBox();
    await page().mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page().mouse.down();
    await page().mouse.move(surface.x + surface.width * 0.51, surface.y + surface.height * 0.49, { steps: 5 });
    await page().locator(".preview .guide.v").waitFor();
    await page().mouse.up();
    const placed = await inPage(() => current().project.captions.map((c) => [c.x, c.y]));
    assert.deepEqual(placed, [[0.5, 0.5]]);
    assert.equal(await page().locator(".preview .guide").count(), 0);
  });
});
