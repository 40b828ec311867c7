// The library restore from the cloud in Chromium against the real program
// and the stand-in cloud service: the store's `restoreCloudLibrary` reaches
// the native command, and a clip only the cloud holds joins the clip list
// as a cloud-only clip. One program start.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  browserSkipped,
  command,
  launchBrowser,
  makeHome,
  openPage,
  signInByCommand,
  startFakeCloud,
  startKeyring,
  startProgram,
  stopAll,
} from "./support.mjs";

const REMOTE = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f7e01";
const cloudClip = (id, backend, key) =>
  JSON.stringify({
    id, user_id: "0190a1b2-0000-7e5f-8a9b-0c1d2e3f7a00", storage_backend: backend, storage_key: key,
    thumb_key: "thumbs/r.jpg", title: "From the cloud", game: "Harbor Kart", duration_s: 12,
    width: 1280, height: 720, fps: 60, size_bytes: 4096, visibility: "private",
    created_at: [2026, 300, 6, 4, 33, 0, 0, 0, 0],
  });

describe("restoring the cloud library", { skip: browserSkipped ?? false }, () => {
  let home, cloud, keyring, program, browser, view;
  before(async () => {
    home = makeHome();
    cloud = await startFakeCloud(home.root);
    keyring = await startKeyring(home);
    program = await startProgram(home, { TORVEXD_API_URL: cloud.url, ...keyring.env });
    const config = await command(program, "load_app_config");
    config.body.cloud = { ...config.body.cloud, backupOnboardingCompleted: true };
    assert.equal((await command(program, "save_app_config", { config: config.body })).status, 200);
    browser = await launchBrowser();
    view = await openPage(browser, program, { harness: true, viewport: { width: 1280, height: 800 } });
    await signInByCommand(program, view.page, "rae@example.com", "restore-me-12");
  });
  after(() => stopAll({ view, browser, program, keyring, cloud, home }));

  test("a clip only the cloud holds is in the clip list after restoreCloudLibrary, cloud-only", async () => {
    await cloud.control("cloud_clips", {
      entries: [cloudClip(REMOTE, "b2", "library/u/r.mp4"), cloudClip("0190a1b2-0000-7e5f-8a9b-0c1d2e3f7e02", "b2", "shares/s.mp4")],
    });
    const clip = await view.page.evaluate(async (id) => {
      const { app, calls } = __torvexHarness;
      const asked = () => calls.filter((c) => c.name === "cloud_restore_library").length;
      const before = asked();
      await app.restoreCloudLibrary();
      const found = app.clipList.find((c) => c.id === id);
      return found && {
        asked: asked() - before,
        local: found.local,
        cloudSaved: found.cloudSaved,
        localPath: found.localPath,
        title: found.title,
        ids: app.clipList.map((c) => c.id),
      };
    }, REMOTE);
    // The share upload is no library clip: it stays out.
    assert.deepEqual(clip, { asked: 1, local: false, cloudSaved: true, localPath: null, title: "From the cloud", ids: [REMOTE] });
  });

  test("a failed bring-back says so beside the button that was pressed", async () => {
    // The stand-in holds no file under that clip's key, so the download fails.
    const { page } = view;
    await page.evaluate((id) => __torvexHarness.app.openClip(id), REMOTE);
    await page.getByRole("button", { name: "Details" }).click();
    const block = page.locator('[aria-label="Edit and export"]');
    await block.getByRole("button", { name: "Bring to this PC" }).click();
    await block.getByRole("alert").filter({ hasText: "Could not bring that clip to this PC." }).waitFor();
    assert.equal(await page.getByRole("alert").filter({ hasText: "Could not bring" }).count(), 1, "only where it was pressed");
    assert.equal(await page.evaluate((id) => __torvexHarness.app.clipList.find((c) => c.id === id)?.local, REMOTE), false);
  });
});
