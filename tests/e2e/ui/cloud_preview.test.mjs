// A clip that is only in the cloud, played in Chromium against the real
// program and the stand-in cloud service: opening it downloads its preview
// into "cloud-preview", and the clip view plays that file through the asset
// route. The clip row is written with the sqlite3 CLI; one program start.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  APP_ID,
  browserSkipped,
  command,
  launchBrowser,
  makeHome,
  openPage,
  startFakeCloud,
  startKeyring,
  startProgram,
  stopAll,
  waitForLibrary,
} from "./support.mjs";

const VIEWPORT = { width: 1600, height: 900 };
const CLIP_ID = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f7c01";
const REMOTE_ID = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f7dff";

const run = (tool, args, input) => execFileSync(tool, args, { encoding: "utf8", input }).trim();
const quote = (text) => (text === null ? "NULL" : `'${String(text).replaceAll("'", "''")}'`);

describe("a cloud-only clip plays from its preview", { skip: browserSkipped ?? false }, () => {
  let home, cloud, keyring, program, browser, view, fixture;
  const page = () => view.page;

  before(async () => {
    home = makeHome();
    fixture = join(home.root, "cloud.mp4");
    execFileSync("ffmpeg", [
      "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:d=1",
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+faststart", fixture,
    ]);
    cloud = await startFakeCloud(home.root);
    await cloud.control("clip_file", { clip_id: REMOTE_ID, path: fixture });
    keyring = await startKeyring(home);
    program = await startProgram(home, { TORVEXD_API_URL: cloud.url, ...keyring.env });
    const registered = await command(program, "auth_register", { email: "preview@x.io", password: "twelve-chars" });
    assert.equal(registered.status, 200, JSON.stringify(registered.body));
    const now = new Date().toISOString();
    const row = [
      quote(CLIP_ID), quote("Only in the cloud"), quote("Harbor Kart"), 1, 100000, 320, 180, 30, quote("h264"),
      quote("mp4"), quote(now), quote(now), 0, quote("[]"), "NULL", quote("synced"), quote(REMOTE_ID),
      quote(`library/u/${REMOTE_ID}.mp4`), "NULL", "NULL", 0, "NULL", "NULL", "NULL",
    ];
    const db = join(home.env.XDG_CONFIG_HOME, APP_ID, "library.db");
    run("sqlite3", ["-cmd", ".timeout 5000", db], `INSERT INTO clips VALUES (${row.join(", ")});`);
    browser = await launchBrowser();
    view = await openPage(browser, program, { harness: true, viewport: VIEWPORT });
    await waitForLibrary(page());
  });
  after(() => stopAll({ view, browser, program, keyring, cloud, home }));

  test("openClip downloads the preview, and the clip view plays it", async () => {
    const listed = await page().evaluate((id) => {
      const clip = __torvexHarness.app.clipList.find((c) => c.id === id);
      return clip && { local: clip.local, cloudSaved: clip.cloudSaved, localPath: clip.localPath };
    }, CLIP_ID);
    assert.deepEqual(listed, { local: false, cloudSaved: true, localPath: null });

    const preview = join(home.env.XDG_DATA_HOME, "Torvexd", "cloud-preview", `${CLIP_ID}.mp4`);
    await page().evaluate((id) => __torvexHarness.app.openClip(id), CLIP_ID);
    await page().waitForFunction(
      ([id, path]) => __torvexHarness.app.clipList.find((c) => c.id === id)?.playbackPath === path,
      [CLIP_ID, preview],
    );
    assert.deepEqual(readFileSync(preview), readFileSync(fixture));
    const asked = await page().evaluate(
      () => __torvexHarness.calls.filter((c) => c.name === "cloud_prepare_clip_preview").map((c) => c.args.id),
    );
    assert.deepEqual(asked, [CLIP_ID]);

    // The clip view's player reads the preview through the asset route.
    const video = page().getByRole("region", { name: "Clip view" }).locator("video").first();
    await video.waitFor();
    await page().waitForFunction((el) => el.readyState >= 1 && el.duration > 0.9, await video.elementHandle());
    const source = await video.evaluate((el) => el.currentSrc);
    assert.match(source, /\/asset\?path=/);
    assert.ok(decodeURIComponent(source).includes(`${CLIP_ID}.mp4`), source);
  });
});
