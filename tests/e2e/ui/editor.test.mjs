// The editor page on the harness page of the real program in Chromium: clip
// rows written with the sqlite3 CLI over an ffmpeg fixture in the clips
// folder, saved projects read back from the editor-projects folder, imports
// answered through the dialog stand-in. One program start serves the suite.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, linkSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { APP_ID, artifactDir, browserSkipped, command, launchBrowser, makeHome, openEditorPage, openPage, startProgram, stopAll, waitFor } from "./support.mjs";

const VIEWPORT = { width: 1600, height: 900 };
// Waits on the program's own work grow with the sanitizer run's scale.
const NATIVE_WAIT_MS = 10_000 * (Number(process.env.TORVEX_TEST_TIME_SCALE) || 1);
const run = (tool, args, input) => execFileSync(tool, args, { encoding: "utf8", input }).trim();
const ffmpeg = (...args) => execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", ...args]);
const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");
const quote = (text) => (text === null ? "NULL" : `'${String(text).replaceAll("'", "''")}'`);
// The open editor's session, for the checks that read or drive the page's own state.
const CURRENT = "window.current = () => [...window.__torvexHarness.editor.openSessions][0];";
const LOAD_FAILED_NEWER =
  "Couldn't load saved edits (it was saved by a newer version of Torvexd). Changes to this clip won't be saved this session.";
const CORRUPT =
  "Couldn't restore your saved edits (the saved file is corrupt). The file was kept aside as .corrupt; starting fresh.";

/** Clip rows of the program's own table, each a link of the fixture. */
function insertClips(db, clips, video, rows) {
  const now = new Date().toISOString();
  const values = rows.map(({ id, title, labels, where = "local" }) => {
    const path = where === "local" ? join(clips, `${id}.mp4`) : null;
    if (path) linkSync(video, path);
    const cloud = where === "cloud";
    return `(${[
      quote(id), quote(title), quote("Harbor Kart"), 6, 100000, 320, 180, 30, quote("h264"), quote("mp4"),
      quote(now), quote(now), 0, quote("[]"), quote(path), quote(cloud ? "synced" : "none"),
      cloud ? quote(`remote-${id}`) : "NULL", cloud ? quote(`clips/${id}.mp4`) : "NULL", "NULL", "NULL", 0,
      "NULL", "NULL", quote(JSON.stringify(labels)),
    ].join(", ")})`;
  });
  run("sqlite3", ["-cmd", ".timeout 5000", db], `INSERT INTO clips VALUES ${values.join(",\n")};`);
}

describe("the editor page", { skip: browserSkipped ?? false }, () => {
  let home, program, browser, view, clips, projects, overlaySource;
  const page = () => view.page;

  before(async () => {
    home = makeHome();
    clips = join(home.env.XDG_DATA_HOME, "Torvexd", "clips");
    projects = join(home.env.XDG_CONFIG_HOME, APP_ID, "editor-projects");
    mkdirSync(clips, { recursive: true });
    // 6 s of H.264 with a mix and two stems, as a recording with separate tracks.
    const video = join(home.root, "fixture.mp4");
    ffmpeg(
      "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:d=6",
      "-f", "lavfi", "-i", "sine=f=440:r=48000:d=6",
      "-f", "lavfi", "-i", "sine=f=660:r=48000:d=6",
      "-map", "0:v", "-map", "1:a", "-map", "1:a", "-map", "2:a",
      "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p",
      "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", video,
    );
    // An overlay the user picks from outside the clips folder.
    overlaySource = join(home.root, "Videos", "facecam.mp4");
    mkdirSync(join(home.root, "Videos"));
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x90:rate=30:d=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", overlaySource);
    program = await startProgram(home);
    const db = join(home.env.XDG_CONFIG_HOME, APP_ID, "library.db");
    const stems = ["Game", "Desktop"];
    insertClips(db, clips, video, [
      { id: "ed-main", title: "Harbor sprint", labels: stems },
      { id: "ed-other", title: "Other", labels: stems },
      { id: "ed-newer", title: "Newer", labels: stems },
      { id: "ed-ff", title: "Unreadable", labels: stems },
      { id: "ed-missing", title: "Missing", labels: stems },
      { id: "ed-trim", title: "Trimmed", labels: stems },
      { id: "ed-mic", title: "With mic", labels: ["Game", "Microphone"] },
      { id: "ed-cloud", title: "In the cloud", labels: stems, where: "cloud" },
      { id: "ed-nowhere", title: "Nowhere", labels: stems, where: "none" },
    ]);
    browser = await launchBrowser();
    view = await openPage(browser, program, { harness: true, viewport: VIEWPORT, init: CURRENT });
    // The shell without an account: the library from the program, no sign-in screen.
    await page().evaluate(async () => {
      const { app } = __torvexHarness;
      await app.initBackend();
      app.stage = "app";
    });
  });
  after(async () => {
    await stopAll({ view, browser, program, home });
  });

  const openEditor = (id, options) => openEditorPage(page(), id, options);
  const closeEditor = () => page().evaluate(() => (__torvexHarness.app.view = "inspector"));
  /** Runs `fn` in the page, where `current()` is the open editor's session. */
  const inPage = (fn, arg) => page().evaluate(fn, arg);
  const toasts = () => page().evaluate(() => __torvexHarness.toasts.toasts.map((t) => t.message));
  const clearToasts = () => page().evaluate(() => __torvexHarness.toasts.toasts.splice(0));
  const saves = (id) =>
    page().evaluate((clipId) => __torvexHarness.calls.filter((c) => c.name === "save_editor_project" && c.args?.clipId === clipId).map((c) => c.at), id);
  /** A fresh project of the page's own making for `clipId`. */
  const madeProject = (clipId) =>
    inPage(
      (clipId) => __torvexHarness.editor.edl.createProjectFromClip({ id: clipId, duration: "00:06", resolution: "320x180", fps: 30, localPath: "" }),
      clipId,
    );
  const writeProject = (clipId, project) => {
    mkdirSync(projects, { recursive: true });
    writeFileSync(join(projects, `${clipId}.json`), typeof project === "string" || Buffer.isBuffer(project) ? project : JSON.stringify(project));
  };

  test("autosave writes one save a second after a split; a reopen restores it", async () => {
    await openEditor("ed-main");
    await inPage(() => current().seek(2));
    const splitAt = await page().evaluate(() => performance.now());
    await page().keyboard.press("s");
    assert.equal(await inPage(() => current().project.video.length), 2);
    const [at] = await waitFor("the autosave", async () => {
      const got = await saves("ed-main");
      return got.length > 0 && got;
    }, 5000);
    assert.ok(at - splitAt >= 1000, `saved ${at - splitAt} ms after the split`);
    const file = join(projects, "ed-main.json");
    await waitFor("the saved file", () => existsSync(file), NATIVE_WAIT_MS);
    const pageJson = await page().evaluate(() => __torvexHarness.editor.projectStore.serializeProject(current().project));
    assert.equal(run("jq", ["-S", ".", file]), run("jq", ["-S", "."], pageJson));
    // Leaving flushes nothing more: the save was the only one.
    await closeEditor();
    assert.equal((await saves("ed-main")).length, 1);

    await openEditor("ed-main");
    const restored = await inPage(() => ({ video: current().project.video.map((c) => [c.sourceIn, c.sourceOut]), restored: current().restoredFromDisk }));
    assert.equal(restored.restored, true);
    assert.equal(restored.video.length, 2);
    assert.ok(Math.abs(restored.video[0][1] - 2) < 1e-6, JSON.stringify(restored.video));
    await closeEditor();
  });

  test("a restored trim survives the first-load duration fit", async () => {
    const fresh = await madeProject("ed-trim");
    const trimmed = { ...fresh, video: [{ ...fresh.video[0], sourceOut: 3 }] };
    trimmed.sources.src.localPath = join(clips, "ed-trim.mp4");
    writeProject("ed-trim", trimmed);
    await openEditor("ed-trim");
    assert.equal(await inPage(() => current().project.video[0].sourceOut), 3);
    assert.equal(await inPage(() => current().total), 3);
    await closeEditor();
  });

  test("saved projects that cannot be restored: quarantine, the newer-version mend, an unreadable file", async () => {
    await clearToasts();
    // Another clip's project.
    writeProject("ed-other", await madeProject("somebody-else"));
    await openEditor("ed-other");
    assert.ok((await toasts()).includes(CORRUPT), JSON.stringify(await toasts()));
    assert.ok(existsSync(join(projects, "ed-other.corrupt")));
    assert.ok(!existsSync(join(projects, "ed-other.json")));
    await closeEditor();

    // Saved by a newer version: left in place and never overwritten.
    await clearToasts();
    writeProject("ed-newer", { ...(await madeProject("ed-newer")), schemaVersion: 4 });
    const newer = join(projects, "ed-newer.json");
    const before = sha256(newer);
    await openEditor("ed-newer");
    assert.ok((await toasts()).includes(LOAD_FAILED_NEWER), JSON.stringify(await toasts()));
    await inPage(() => (current().seek(1.5), current().split(), current().project.video.length));
    // Switching clips flushes any pending save at once.
    await openEditor("ed-main");
    assert.deepEqual(await saves("ed-newer"), []);
    assert.ok(!existsSync(join(projects, "ed-newer.corrupt")));
    assert.equal(sha256(newer), before);
    await closeEditor();

    // A file the load command cannot read.
    await clearToasts();
    writeProject("ed-ff", Buffer.from([0xff]));
    await openEditor("ed-ff");
    const warned = await toasts();
    assert.ok(
      warned.some((t) => /^Couldn't load saved edits \(.+\)\. Changes to this clip won't be saved this session\.$/.test(t)),
      JSON.stringify(warned),
    );
    await inPage(() => (current().seek(1.5), current().split()));
    await openEditor("ed-main");
    assert.deepEqual(await saves("ed-ff"), []);
    assert.deepEqual([...readFileSync(join(projects, "ed-ff.json"))], [0xff]);
    await closeEditor();
  });

  test("restored edits lose the items whose imported media was deleted", async () => {
    await clearToasts();
    const gone = join(clips, "imports-gone.mp4");
    writeFileSync(gone, "x");
    const stored = await inPage((gone) => {
      const { edl } = __torvexHarness.editor;
      const p = edl.createProjectFromClip({ id: "ed-missing", duration: "00:06", resolution: "320x180", fps: 30, localPath: "" });
      const source = { id: "imp-gone", localPath: gone, durationSeconds: 2, width: 160, height: 90, fps: 30, hasAudio: false, label: "Old facecam" };
      return edl.addOverlay(edl.addSource(p, source), { sourceId: "imp-gone", sourceOut: 2 }).project;
    }, gone);
    writeProject("ed-missing", stored);
    rmSync(gone);
    await openEditor("ed-missing");
    assert.ok(
      (await toasts()).includes("Restored your edits, but 1 item were removed because their media is missing: Old facecam."),
      JSON.stringify(await toasts()),
    );
    assert.equal(await inPage(() => current().project.overlays.length), 0);
    await closeEditor();
  });

  test("an imported overlay lands at the playhead with its filmstrip, which waits for a recording to stop", async () => {
    await openEditor("ed-main");
    const tools = page().getByRole("region", { name: "Add media" });
    await inPage(() => current().seek(1));
    await program.shellAction("dialog-answer", "", JSON.stringify({ path: overlaySource }));
    await tools.getByRole("button", { name: "Overlay" }).click();
    await waitFor("the overlay", () => inPage(() => current().project.overlays.length === 1), NATIVE_WAIT_MS);
    const added = await inPage(() => ({ o: current().project.overlays[0], sel: current().selection, src: current().project.sources[current().project.overlays[0].sourceId] }));
    assert.equal(added.o.timelineStart, 1);
    assert.deepEqual(added.sel, { kind: "overlay", id: added.o.id });
    assert.ok(added.src.localPath.startsWith(join(clips, "imports")), added.src.localPath);
    assert.deepEqual(readdirSync(join(clips, "imports")).length, 1);
    await page().waitForFunction(() => Number(document.querySelector(".item.overlay canvas")?.dataset.frames) > 0);
    await closeEditor();

    // While recording: the import works, its filmstrip waits.
    const start = await command(program, "start_recording", { sourceId: "synthetic://editor", width: 1280, height: 720, targetFps: 30, bufferSeconds: 10 });
    assert.equal(start.status, 200, JSON.stringify(start.body));
    try {
      await page().waitForFunction(() => __torvexHarness.app.recording);
      await openEditor("ed-mic");
      // Caption buttons are off while recording.
      const captions = page().getByRole("region", { name: "Captions" });
      assert.equal(await captions.getByRole("button", { name: "Auto captions" }).isDisabled(), true);
      await program.shellAction("dialog-answer", "", JSON.stringify({ path: overlaySource }));
      await tools.getByRole("button", { name: "Overlay" }).click();
      await waitFor("the overlay", () => inPage(() => current().project.overlays.length === 1), NATIVE_WAIT_MS);
      assert.equal(await inPage(() => Object.keys(current().filmstrips).some((k) => k.startsWith('imp-'))), false);

      // A clip saved by the clip key meanwhile is announced; the editor stays on its clip.
      await clearToasts();
      const clipsBefore = await inPage(() => __torvexHarness.app.clips.length);
      const key = await inPage(() => __torvexHarness.app.settings.hotkeyClip);
      for (const state of ["pressed", "released"]) {
        const sent = await program.shellAction("shortcut", "", JSON.stringify({ accelerator: key, state }));
        assert.equal(sent.status, 200, sent.text);
      }
      await waitFor("the saved-clip notice", async () =>
        (await toasts()).some((t) => t.startsWith("Saved “") && t.endsWith("” to your library.")), NATIVE_WAIT_MS);
      assert.deepEqual(
        await inPage(() => {
          const { app } = __torvexHarness;
          return [app.view, app.selectedClipId, current().clip.id, app.clips.length];
        }),
        ["editor", "ed-mic", "ed-mic", clipsBefore + 1],
      );
    } finally {
      await command(program, "stop_recording", {});
    }
    await page().waitForFunction(() => !__torvexHarness.app.recording);
    await page().waitForFunction(() => Number(document.querySelector(".item.overlay canvas")?.dataset.frames) > 0);
    assert.equal(await page().getByRole("region", { name: "Captions" }).getByRole("button", { name: "Auto captions" }).isDisabled(), false);
    await closeEditor();
  });

  test("captions section without a speech stem", async () => {
    // Its quarantined project left a fresh one, with the stems of the row.
    await openEditor("ed-other");
    await page().getByRole("region", { name: "Captions" }).getByText("This clip has no recorded speech track to caption.").waitFor();
    await closeEditor();
  });

  test("without a local file the page says why, and the tools stay", async () => {
    for (const [id, text] of [
      ["ed-cloud", "Bring this clip to your PC to edit it."],
      ["ed-nowhere", "Preview unavailable"],
    ]) {
      await openEditor(id, { loaded: false });
      const editor = page().getByRole("region", { name: "Editor" });
      await editor.getByText(text, { exact: true }).waitFor();
      assert.equal(await page().getByRole("region", { name: "Timeline" }).count(), 0);
      assert.equal(await editor.getByRole("button", { name: "Save to library" }).isDisabled(), true);
      await page().getByRole("region", { name: "Add media" }).waitFor();
      await closeEditor();
    }
  });

  test("export buttons: a running export shows its progress and Cancel; Save to library makes a new clip", async () => {
    await openEditor("ed-trim");
    const header = page().locator("header.head");
    // The store's job as the export road reports it.
    await inPage(() => {
      const { app } = __torvexHarness;
      window.__cancels = 0;
      app.cancelExport = () => window.__cancels++;
      app.exportJob = { stage: "encode", pct: 42 };
    });
    await header.getByText("Exporting 42%").waitFor();
    assert.equal(await header.getByRole("button", { name: "Save to library" }).count(), 0);
    assert.equal(await header.getByRole("progressbar", { name: "Export progress" }).getAttribute("value"), "42");
    await header.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await inPage(() => window.__cancels), 1);
    await inPage(() => {
      const { app } = __torvexHarness;
      delete app.cancelExport;
      app.exportJob = null;
    });
    // A cancelled save dialog starts nothing.
    await program.shellAction("dialog-answer", "", JSON.stringify({ cancel: true }));
    await header.getByRole("button", { name: "Save file…" }).click();
    await waitFor("the dialog", () => inPage(() => __torvexHarness.calls.some((c) => c.service && c.name === "dialog.save")));
    assert.equal(await inPage(() => __torvexHarness.calls.filter((c) => c.name === "save_exported_clip").length), 0);
    await header.getByRole("button", { name: "Save to library" }).click();
    await page().getByText("Saved an edited clip to your library.").waitFor({ timeout: 6 * NATIVE_WAIT_MS });
    const shown = await inPage(() => ({ view: __torvexHarness.app.view, id: __torvexHarness.app.selectedClipId }));
    assert.equal(shown.view, "inspector");
    assert.notEqual(shown.id, "ed-trim");
  });

  test("timeline by pointer: a ghost trim commits once, a caption snaps to the playhead, Ctrl+wheel zooms at the pointer", async () => {
    await openEditor("ed-main");
    const clip = page().locator(".item.video").first();
    await clip.click();
    const handle = page().locator(".item.video.selected .handle.out");
    const box = await handle.boundingBox();
    await page().evaluate(() => (window.__beforeTrim = current().project));
    await page().mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page().mouse.down();
    await page().mouse.move(box.x - 60, box.y + box.height / 2, { steps: 5 });
    await page().locator(".ghost").waitFor();
    assert.equal(await page().evaluate(() => current().project === window.__beforeTrim), true);
    await page().mouse.up();
    assert.equal(await page().locator(".ghost").count(), 0);
    const after = await page().evaluate(() => {
      const s = current();
      const changed = s.project !== window.__beforeTrim;
      s.undo();
      return { changed, undoneToBefore: s.project === window.__beforeTrim };
    });
    assert.deepEqual(after, { changed: true, undoneToBefore: true });

    // A caption dragged near the playhead snaps to it.
    await inPage(() => current().seek(0));
    await page().getByRole("region", { name: "Captions" }).getByRole("button", { name: "Add caption at playhead" }).click();
    await inPage(() => current().seek(3.2));
    const cap = await page().locator(".item.caption").first().boundingBox();
    const lanes = await page().locator(".lanes").boundingBox();
    const perSecond = lanes.width / (await inPage(() => current().total));
    await page().mouse.move(cap.x + 5, cap.y + cap.height / 2);
    await page().mouse.down();
    // 4 px short of the playhead.
    await page().mouse.move(cap.x + 5 + 3.2 * perSecond - 4, cap.y + cap.height / 2, { steps: 6 });
    await page().locator(".guide").waitFor();
    await page().mouse.up();
    assert.equal(await inPage(() => current().project.captions[0].timelineStart), 3.2);

    // Ctrl+wheel keeps the time under the pointer.
    const x = lanes.x + lanes.width * 0.7;
    const timeUnder = () =>
      page().evaluate((x) => {
        const r = document.querySelector(".lanes").getBoundingClientRect();
        return ((x - r.left) / r.width) * current().total;
      }, x);
    const before = await timeUnder();
    await page().mouse.move(x, lanes.y + 10);
    await page().keyboard.down("Control");
    await page().mouse.wheel(0, -100);
    await page().keyboard.up("Control");
    await page().getByRole("toolbar", { name: "Timeline tools" }).getByText("120%").waitFor();
    assert.ok(Math.abs((await timeUnder()) - before) < 0.05, `${before} → ${await timeUnder()}`);
    await closeEditor();
  });

  test("keys: S splits, Ctrl+Z undoes it, ? toggles the legend, nothing fires while typing a caption", async () => {
    await openEditor("ed-trim");
    await inPage(() => current().seek(1));
    await page().keyboard.press("s");
    assert.equal(await inPage(() => current().project.video.length), 2);
    await page().keyboard.press("Control+z");
    assert.equal(await inPage(() => current().project.video.length), 1);
    await page().keyboard.press("?");
    await page().getByRole("dialog", { name: "Keyboard shortcuts" }).waitFor();
    await page().keyboard.press("?");
    await page().getByRole("dialog", { name: "Keyboard shortcuts" }).waitFor({ state: "detached" });
    await page().getByRole("region", { name: "Captions" }).getByRole("button", { name: "Add caption at playhead" }).click();
    const field = page().getByRole("textbox", { name: "Caption text" });
    await field.waitFor();
    await field.pressSequentially("s? ok");
    assert.equal(await inPage(() => current().project.video.length), 1);
    assert.equal(await page().getByRole("dialog", { name: "Keyboard shortcuts" }).count(), 0);
    assert.equal(await inPage(() => current().project.captions[0].text), "s? ok");
    // Typing the whole caption was one undo step.
    await page().keyboard.press("Control+z");
    assert.equal(await inPage(() => current().project.captions[0].text), "");
    await closeEditor();
  });

  test("tried as a new user would: trim, split, a styled caption, detached audio, an overlay, start over", async () => {
    await openEditor("ed-main");
    const p = page();
    await p.locator(".item.video").first().click();
    const inField = p.getByRole("textbox", { name: "In" });
    await inField.fill("0:00.15");
    await inField.press("Enter");
    assert.equal(await inPage(() => current().project.video[0].sourceIn), 0.5);
    // Text that is not a timecode puts the value back.
    await inField.fill("abc");
    await inField.press("Enter");
    assert.equal(await inField.inputValue(), "0:00.15");
    assert.equal(await inPage(() => current().project.video[0].sourceIn), 0.5);
    await inPage(() => current().seek(3));
    await p.getByRole("toolbar", { name: "Timeline tools" }).getByRole("button", { name: "Split" }).click();
    await p.getByRole("region", { name: "Captions" }).getByRole("button", { name: "Add caption at playhead" }).click();
    await p.getByRole("textbox", { name: "Caption text" }).fill("What a finish");
    await p.getByRole("region", { name: "Caption", exact: true }).getByRole("button", { name: "Comic" }).click();
    await p.locator(".item.video").first().click({ button: "right" });
    await p.getByRole("menuitem", { name: "Detach audio" }).click();
    assert.ok((await inPage(() => current().project.audio.length)) >= 1);
    await program.shellAction("dialog-answer", "", JSON.stringify({ path: overlaySource }));
    await p.getByRole("region", { name: "Add media" }).getByRole("button", { name: "Overlay" }).click();
    await waitFor("the overlay", () => inPage(() => current().project.overlays.length > 0), NATIVE_WAIT_MS);
    await p.waitForFunction(() => [...document.querySelectorAll(".item.overlay canvas")].every((c) => Number(c.dataset.frames) > 0));
    await p.waitForFunction(() => [...document.querySelectorAll(".item.audio canvas")].some((c) => Number(c.dataset.peaks) > 0));
    await p.screenshot({ path: join(artifactDir(), "editor-page.png") });
    await p.getByRole("button", { name: "Start over" }).click();
    await p.getByRole("button", { name: "Start over" }).last().click();
    await waitFor("a fresh project", () => inPage(() => current().project.video.length === 1 && current().project.captions.length === 0 && current().project.overlays.length === 0), NATIVE_WAIT_MS);
    await closeEditor();
  });

  test("caption text and group names keep their limits; two captions group from the menu", async () => {
    await openEditor("ed-trim");
    const p = page();
    const add = p.getByRole("region", { name: "Captions" }).getByRole("button", { name: "Add caption at playhead" });
    await inPage(() => current().seek(0.2));
    await add.click();
    await p.getByRole("textbox", { name: "Caption text" }).fill("x".repeat(130));
    assert.equal(await inPage(() => current().project.captions.at(-1).text.length), 120);
    await inPage(() => current().seek(2.5));
    await add.click();
    const ids = await inPage(() => current().project.captions.slice(-2).map((c) => c.id));
    for (const id of ids) await p.locator(`.item.caption[data-id="${id}"]`).click({ modifiers: ["Shift"] });
    await p.locator(`.item.caption[data-id="${ids[0]}"]`).click({ button: "right" });
    await p.getByRole("menuitem", { name: "Group 2 captions" }).click();
    const panel = p.getByRole("region", { name: "Caption", exact: true });
    await panel.getByRole("button", { name: "Group", exact: true }).click();
    await panel.getByText('Styling "Group 1" (2 captions)').waitFor();
    const rename = async (text) => {
      await p.locator(`.item.caption[data-id="${ids[0]}"]`).click({ button: "right" });
      await p.getByRole("menuitem", { name: "Rename group…" }).click();
      const field = panel.getByRole("textbox", { name: "Group name" });
      await field.fill(text);
      await field.press("Enter");
    };
    await rename("   ");
    await panel.getByText('Styling "Group 1" (2 captions)').waitFor();
    await rename("  Squad  ");
    await panel.getByText('Styling "Squad" (2 captions)').waitFor();
    await rename("n".repeat(50));
    assert.deepEqual(await inPage(() => Object.values(current().project.captionGroups).map((g) => g.name)), ["n".repeat(40)]);
    await closeEditor();
  });
});
