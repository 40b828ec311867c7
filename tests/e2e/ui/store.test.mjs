// The interface's state store in Chromium against the real program, started
// headless in a temporary home: provider callbacks that answer no sign-in of
// this run are dropped, one that answers a started sign-in reaches the page
// once; and a
// live recording of a simulated monitor, its settings on disk, a saved clip
// with both thumbnails, and the stop.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  APP_ID,
  browserSkipped,
  command,
  makeHome,
  openHarness,
  startFakeCloud,
  startProgram,
  startSecondInstance,
  waitFor,
} from "./support.mjs";

const LINK = "torvex://auth/callback?ticket=T1";
const FAILED_QUEUE = {
  jobs: [
    {
      clipId: "clip-f",
      state: "failed",
      reason: "manual",
      attempts: 3,
      bytesTotal: null,
      bytesUploaded: 0,
      startedAtMs: null,
      createdAtMs: 1000,
      updatedAtMs: 2000,
      nextAttemptAtMs: 3000,
      lastError: "cloud upload is not built yet",
    },
  ],
  lastCompletedClipId: null,
  lastCompletedAtMs: null,
  lastError: "cloud upload is not built yet",
};

describe("store start-up with a provider callback", { skip: browserSkipped ?? false }, () => {
  let home, program, harness, cloud;
  before(async () => {
    home = makeHome();
    // An upload that failed in an earlier run, for the retry below.
    const queueDir = join(home.env.XDG_CONFIG_HOME, APP_ID);
    mkdirSync(queueDir, { recursive: true });
    writeFileSync(join(queueDir, "cloud-sync-queue.json"), JSON.stringify(FAILED_QUEUE));
    cloud = await startFakeCloud(home.root);
    program = await startProgram(home, { TORVEXD_API_URL: cloud.url }, [LINK]);
    harness = await openHarness(program);
  });
  after(async () => {
    await harness?.close();
    await program?.stop();
    cloud?.stop();
    home?.remove();
  });

  const calls = () => harness.page.evaluate(() => __torvexHarness.calls.map((c) => c.name));
  const warnings = () =>
    program.output().split("ignored sign-in callback without a pending sign-in").length - 1;
  const exchanges = () =>
    harness.page.evaluate(() =>
      __torvexHarness.calls.filter((c) => c.name === "auth_oauth_exchange").map((c) => c.args),
    );

  test("bootstrap ends on landing and ui_ready follows the callback listener", async () => {
    assert.equal(await harness.page.evaluate(() => __torvexHarness.app.stage), "landing");
    const names = await calls();
    const listened = names.indexOf("listen torvex://oauth-callback");
    assert.ok(listened >= 0, names.join(", "));
    assert.ok(names.indexOf("ui_ready") > listened, names.join(", "));
  });

  test("callbacks without a sign-in of this run are not delivered", async () => {
    // The cold-start link, then one from a second start: no flow was started.
    assert.equal(await startSecondInstance(home, ["torvex://auth/callback?ticket=T9"]), 0);
    await waitFor("the second start's warning", () => (warnings() >= 2 ? true : null));
    assert.deepEqual(await exchanges(), []);
  });

  test("a sign-in started at the service gets its callback once", async () => {
    await harness.page.evaluate(() => __torvexHarness.app.startOAuth("steam"));
    const minted = await cloud.control("ticket", { provider: "steam", email: "page@x.io" });
    assert.match(minted.link, /&state=[0-9a-f]{32}$/);
    assert.equal(await startSecondInstance(home, [minted.link]), 0);
    // This home has no keyring, so the session cannot be kept: the store
    // shows that like any failed exchange.
    await harness.page.waitForFunction(() => __torvexHarness.app.oauthPhase === "error");
    assert.match(
      await harness.page.evaluate(() => __torvexHarness.app.oauthError),
      /^keychain unavailable: /,
    );
    // The same link again adds nothing: its flow ended with the sign-in.
    const before = warnings();
    assert.equal(await startSecondInstance(home, [minted.link]), 0);
    await waitFor("the repeated link's warning", () => (warnings() > before ? true : null));
    assert.deepEqual(await exchanges(), [{ ticket: minted.ticket, email: null }]);
  });

  test("a retried upload is queued, and the signed-out worker says why it waits", async () => {
    const { page } = harness;
    // Signed out on the landing page: the library and its events start here.
    await page.evaluate(() => __torvexHarness.app.initBackend());
    await page.evaluate(() => __torvexHarness.app.retryFailedSync());
    assert.equal(await page.evaluate(() => __torvexHarness.app.cloudSync.jobs[0].state), "queued");
    assert.equal(await page.evaluate(() => __torvexHarness.app.cloudSync.jobs[0].attempts), 0);
    // Commands answer no reason; the worker's next event carries it. A wake
    // from outside the page starts that pass without changing the store.
    assert.equal((await command(program, "cloud_sync_wake")).status, 200);
    await page.waitForFunction(
      () => __torvexHarness.app.cloudSync?.pausedReason === "not_signed_in",
    );
  });
});

// One 1280x720 monitor on an NVIDIA adapter: the encoder stand-in records it.
const WORLD = {
  nvidia: true,
  monitors: [
    {
      device: "\\\\.\\DISPLAY1",
      rect: [0, 0, 1280, 720],
      mode: { width: 1280, height: 720, hz: 60 },
    },
  ],
};
const MONITOR = "wgc://monitor/1";

// Every key the store sends for settings whose optional members are null.
const START_KEYS = [
  "sourceId",
  "targetFps",
  "bitrateMbps",
  "bufferSeconds",
  "width",
  "height",
  "encoder",
  "bitrateAuto",
  "codec",
  "segmentSeconds",
  "storageMode",
  "audioMode",
  "audioIncludeTargetProcessTree",
  "audioIncludeProcessNames",
  "audioAppMix",
  "audioExcludeProcessNames",
  "audioSystemVolumePercent",
  "audioTargetVolumePercent",
  "microphoneEnabled",
  "microphoneVolumePercent",
  "microphoneGainCentibels",
  "microphoneNoiseSuppressionEnabled",
  "microphoneNoiseGateEnabled",
  "microphoneNoiseGateThresholdDbfs",
  "audioTrackLayout",
];

const run = (tool, args) => execFileSync(tool, args, { encoding: "utf8" }).trim();

describe("store recording, settings and a saved clip", { skip: browserSkipped ?? false }, () => {
  let home, program, harness, clipId;
  before(async () => {
    home = makeHome();
    const world = join(home.root, "world.json");
    writeFileSync(world, JSON.stringify(WORLD));
    program = await startProgram(home, { TORVEX_SIM_WORLD: world });
    harness = await openHarness(program);
    // The store's own listener is the one under test; this one only shows
    // which status events the page received.
    await harness.page.evaluate(async () => {
      window.statusEvents = [];
      await window.__TORVEX_SHELL__.listen("torvex://recording-status", (e) =>
        window.statusEvents.push(e.payload),
      );
    });
  });
  after(async () => {
    await harness?.close();
    await program?.stop();
    home?.remove();
  });

  const page = () => harness.page;
  const rootHasClass = () =>
    page().evaluate(() => document.documentElement.classList.contains("torvex-recording"));
  const configDir = () => join(home.env.XDG_CONFIG_HOME, APP_ID);
  const thumbsDir = () => join(home.env.XDG_DATA_HOME, "Torvexd", "clips", "thumbs");

  test("a start sends the full request and the status event marks recording", async () => {
    await page().evaluate(async (monitor) => {
      const { app } = __torvexHarness;
      await app.initBackend();
      app.settings.advanced.resolution = { w: 1280, h: 720, label: "720p" };
      app.pickSource(monitor);
      await app.startRecording();
    }, MONITOR);
    const state = await page().evaluate(() => {
      const { app, calls } = __torvexHarness;
      return {
        backendError: app.backendError,
        requests: calls.filter((c) => c.name === "start_recording").map((c) => c.args),
        recording: app.recording,
        events: window.statusEvents,
      };
    });
    assert.equal(state.backendError, null);
    assert.equal(state.requests.length, 1);
    const request = state.requests[0];
    assert.deepEqual(Object.keys(request).sort(), [...START_KEYS].sort());
    const { sourceId, width, height, bufferSeconds, segmentSeconds } = request;
    assert.deepEqual(
      { sourceId, width, height, bufferSeconds, segmentSeconds },
      { sourceId: MONITOR, width: 1280, height: 720, bufferSeconds: 30, segmentSeconds: 1 },
    );
    assert.ok(
      state.events.some((s) => s.active === true && s.source_id === MONITOR),
      JSON.stringify(state.events),
    );
    assert.equal(state.recording, true);
    assert.equal(await rootHasClass(), true);
  });

  test("a clip length edit reaches settings.json as clip and buffer length", async () => {
    await page().evaluate(async () => {
      const { app } = __torvexHarness;
      app.settings.clipLength = 45;
      await app.flushConfigSaves();
    });
    const file = join(configDir(), "settings.json");
    const lengths = run("jq", [".recording.clipLengthSeconds, .recording.bufferSeconds", file]);
    assert.equal(lengths, "45\n45");
  });

  test("a saved clip comes first, local, with both thumbnails recorded", async () => {
    // The ring must hold something before a save can cut a clip from it.
    await waitFor(
      "buffered seconds",
      () =>
        page().evaluate(async () => {
          const { app } = __torvexHarness;
          await app.refreshRecordingStatus();
          return app.recordingBufferedSeconds >= 1;
        }),
      15_000,
    );
    const saved = await page().evaluate(async () => {
      const { app } = __torvexHarness;
      const clip = await app.saveLastClip();
      const first = app.clipList[0];
      return { id: clip.id, firstId: first?.id, local: first?.local, error: app.backendError };
    });
    assert.equal(saved.error, null);
    assert.equal(saved.firstId, saved.id);
    assert.equal(saved.local, true);
    clipId = saved.id;

    const full = join(thumbsDir(), `${clipId}.jpg`);
    const small = join(thumbsDir(), `${clipId}-sm.jpg`);
    // The thumbnail pass runs after the save has answered.
    await waitFor(
      "the clip's thumbnail marker",
      () =>
        page().evaluate((id) => localStorage.getItem(`torvexd.thumbFrame.${id}`) === "3", clipId),
      20_000,
    );
    // One capture for the new clip: the full copy, then the grid copy.
    const variants = await page().evaluate(
      (id) =>
        __torvexHarness.calls
          .filter((c) => c.name === "save_thumbnail" && c.args.id === id)
          .map((c) => c.args.variant),
      clipId,
    );
    assert.deepEqual(variants, [null, "sm"]);
    const width = (file) =>
      run("ffprobe", ["-v", "error", "-show_entries", "stream=width", "-of", "csv=p=0", file]);
    assert.ok(existsSync(full) && existsSync(small), `${full} and ${small}`);
    assert.deepEqual([width(full), width(small)], ["1280", "640"]);
    const db = join(configDir(), "library.db");
    const query = `select thumb_path from clips where id='${clipId}'`;
    assert.equal(run("sqlite3", [db, query]), full);
  });

  test("a stop clears recording and the class", async () => {
    const state = await page().evaluate(async () => {
      const { app } = __torvexHarness;
      await app.stopRecording();
      return { recording: app.recording, error: app.backendError };
    });
    assert.deepEqual(state, { recording: false, error: null });
    assert.equal(await rootHasClass(), false);
  });
});
