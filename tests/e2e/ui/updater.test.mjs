// The in-app update in Chromium against the real program and the stand-in
// web site's release files, with packages signed by minisign: the toasts a
// person sees, what is left on disk, and the restart into a new process.
// The harness page is used for its record of calls and to run the store's
// "Check for updates" (its settings screen is not built yet).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { APP_ID, browserSkipped, launchBrowser, makeHome, openPage, startFakeCloud, startProgram, waitFor } from "./support.mjs";

const WORLD = {
  nvidia: true,
  monitors: [{ device: "\\\\.\\DISPLAY1", rect: [0, 0, 1280, 720], mode: { width: 1280, height: 720, hz: 60 } }],
};
const PACKAGE_NAME = "torvexd-0.9.0.tar.gz";
const FAILED_INSTALL =
  "Update failed to install. Try again after stopping recordings, or download the latest build from https://torvexd.app/download.";
const UNREACHABLE = "Couldn't reach the updater. Download the latest Torvexd from https://torvexd.app/download.";

const missing = ["minisign", "jq"].filter((tool) => {
  try {
    execFileSync("sh", ["-c", `command -v ${tool}`], { stdio: "ignore" });
    return false;
  } catch {
    return true;
  }
});
const fakeBin = process.env.TORVEX_FAKE_CLOUD_BIN;
const skipped =
  browserSkipped ??
  (missing.length ? `browser suite skipped: ${missing.join(", ")} missing` : null) ??
  (fakeBin && existsSync(fakeBin) ? null : "browser suite skipped: TORVEX_FAKE_CLOUD_BIN is not set");
if (skipped && !browserSkipped) console.log(skipped);

const minisign = (args) => execFileSync("minisign", args, { stdio: ["ignore", "ignore", "pipe"] });

/** Two key pairs, a package of random bytes signed by the first, and its
 * tampered forms. */
function makeRelease(dir) {
  const file = (name) => join(dir, name);
  minisign(["-G", "-W", "-p", file("key.pub"), "-s", file("key.sec")]);
  minisign(["-G", "-W", "-p", file("other.pub"), "-s", file("other.sec")]);
  const pkg = file(PACKAGE_NAME);
  writeFileSync(pkg, Buffer.from(Array.from({ length: 200_000 }, (_, i) => (i * 7919 + 13) & 0xff)));
  const sign = (key, out) => minisign(["-S", "-s", file(key), "-x", file(out), "-t", "torvexd 0.9.0", "-m", pkg]);
  sign("key.sec", "good.minisig");
  sign("other.sec", "other.minisig");
  const good = readFileSync(file("good.minisig"), "utf8");
  writeFileSync(file("comment.minisig"), good.replace("trusted comment: torvexd 0.9.0", "trusted comment: torvexd 9.9.9"));
  const bytes = readFileSync(pkg);
  const flipped = Buffer.from(bytes);
  flipped[1000] ^= 0x5a;
  writeFileSync(file("flipped"), flipped);
  writeFileSync(file("cut"), bytes.subarray(0, bytes.length - 1));
  return { pkg, file, publicKey: readFileSync(file("key.pub"), "utf8").trim().split("\n").at(-1) };
}

async function startFakeWeb(dir, releases) {
  const web = await startFakeCloud(dir);
  await web.control("releases", { dir: releases });
  return web;
}

/** What the web site offers: a manifest naming `file` (as the one package
 * address) with the signature `sig`. */
function publish(web, release, releases, version, file, sig) {
  copyFileSync(release.file(file), join(releases, PACKAGE_NAME));
  const manifest = {
    version,
    url: `${web.url}/releases/${PACKAGE_NAME}`,
    signature: readFileSync(release.file(sig), "utf8"),
  };
  writeFileSync(join(releases, "latest.json"), JSON.stringify(manifest));
}

/** A process started by the program's relaunch: not our child, so it is
 * ended by its pid and awaited until gone. */
async function endProcess(pid) {
  if (!pid) return;
  try {
    process.kill(pid, "SIGTERM");
  } catch {
    return;
  }
  await waitFor(
    "the relaunched program to end",
    () => {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
        return stat.split(" ")[2] === "Z";
      } catch {
        return true;
      }
    },
    10_000,
  );
}

function updatesLeft(home) {
  const local = join(home.env.XDG_DATA_HOME, APP_ID);
  const left = existsSync(join(local, "updates")) ? ["updates"] : [];
  return left.concat(readdirSync(local).filter((n) => n.startsWith("update-download")));
}

const toast = (page, message) => page.locator(".toast", { has: page.getByText(message, { exact: true }) });

async function setUp(extraEnv = {}) {
  const home = makeHome();
  const releases = join(home.root, "releases");
  mkdirSync(releases);
  const release = makeRelease(home.root);
  const web = await startFakeWeb(home.root, releases);
  writeFileSync(join(home.root, "world.json"), JSON.stringify(WORLD));
  return { home, releases, release, web, env: {
    TORVEX_SIM_WORLD: join(home.root, "world.json"),
    TORVEXD_WEB_URL: web.url,
    TORVEX_UPDATE_PUBLIC_KEY: release.publicKey,
    ...extraEnv,
  } };
}

/** A program offered the good 0.9.0 release, and the harness page on it. */
async function startOffered(extraEnv = {}) {
  const s = await setUp(extraEnv);
  publish(s.web, s.release, s.releases, "0.9.0", PACKAGE_NAME, "good.minisig");
  const program = await startProgram(s.home, s.env);
  const browser = await launchBrowser();
  const view = await openPage(browser, program, { harness: true });
  return { s, program, browser, view };
}

describe("updates offered, refused and queued behind a recording", { skip: skipped ?? false }, () => {
  let s, program, browser, view, relaunched;
  before(async () => {
    ({ s, program, browser, view } = await startOffered());
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
    await endProcess(relaunched);
    await s?.web.stop();
    s?.home.remove();
  });
  const page = () => view.page;
  const check = () => page().evaluate(() => __torvexHarness.app.updates.checkForAppUpdate());

  test("the start-up check offers the release; a bad package is refused and nothing stays", async () => {
    const offer = toast(page(), "Torvexd 0.9.0 is available.");
    await offer.waitFor();
    assert.equal(await offer.getByRole("button", { name: "Restart & update" }).count(), 1);
    for (const [file, sig] of [
      ["flipped", "good.minisig"],
      [PACKAGE_NAME, "other.minisig"],
      [PACKAGE_NAME, "comment.minisig"],
      ["cut", "good.minisig"],
    ]) {
      publish(s.web, s.release, s.releases, "0.9.0", file, sig);
      await check();
      await toast(page(), "Torvexd 0.9.0 is available.").getByRole("button", { name: "Restart & update" }).click();
      const failed = toast(page(), FAILED_INSTALL);
      await failed.waitFor();
      assert.deepEqual(updatesLeft(s.home), [], `${file} with ${sig}`);
      await failed.getByRole("button", { name: "Dismiss notification" }).click();
    }
    const installs = await page().evaluate(
      () => __torvexHarness.calls.filter((c) => c.service && c.name === "updater.install").length,
    );
    assert.equal(installs, 4);
  });

  test("with no newer release the check says so", async () => {
    publish(s.web, s.release, s.releases, "0.8.0", PACKAGE_NAME, "good.minisig");
    await check();
    await toast(page(), "You're on the latest version of Torvexd.").waitFor();
  });

  test("while recording the update waits for the stop, then restarts into a new process", async () => {
    publish(s.web, s.release, s.releases, "0.9.0", PACKAGE_NAME, "good.minisig");
    await check();
    // The recording begins after the offer appeared; its button still
    // reads "Restart & update", and pressing it must not restart.
    const offer = toast(page(), "Torvexd 0.9.0 is available.");
    await offer.waitFor();
    await page().evaluate(async () => {
      const { app } = __torvexHarness;
      await app.initBackend();
      app.pickSource("wgc://monitor/1");
      await app.startRecording();
    });
    await offer.getByRole("button", { name: "Restart & update" }).click();
    const queued = toast(page(), "Update queued — Torvexd will restart when this recording stops.");
    await queued.waitFor();
    assert.equal(await toast(page(), "Torvexd 0.9.0 is available.").count(), 0, "the offer is taken down");
    await queued.getByRole("button", { name: "Dismiss notification" }).click();
    await queued.waitFor({ state: "detached" });

    // Offered while recording, the toast says so.
    await page().evaluate(() => __torvexHarness.app.updates.cancelQueuedUpdate());
    const later = toast(page(), "Torvexd 0.9.0 is available. Update after this recording.");
    await later.getByRole("button", { name: "Update after recording" }).click();
    await queued.waitFor();
    assert.deepEqual(
      await page().evaluate(() => [__torvexHarness.app.view, __torvexHarness.app.settingsSection]),
      ["settings", "general"],
    );
    assert.deepEqual(updatesLeft(s.home), []);

    const oldPid = program.child.pid;
    const bridgeFile = join(s.home.env.XDG_DATA_HOME, APP_ID, "bridge.json");
    const stopped = page().evaluate(() => __torvexHarness.app.stopRecording());
    await toast(page(), "Recording stopped — restarting Torvexd to update.").waitFor();
    await stopped;
    const started = Date.now();
    relaunched = await waitFor(
      "a new process in bridge.json",
      () => {
        try {
          const pid = JSON.parse(readFileSync(bridgeFile, "utf8")).pid;
          return pid && pid !== oldPid ? pid : null;
        } catch {
          return null;
        }
      },
      5000,
    );
    assert.ok(Date.now() - started <= 5000);
    // Bounded: a program that hangs on its way out fails here, by name.
    const limit = 30_000 * (Number(process.env.TORVEX_TEST_TIME_SCALE) || 1);
    const exit = await Promise.race([program.exited, new Promise((r) => setTimeout(() => r(null), limit).unref())]);
    assert.ok(exit, `the old process did not exit within ${limit} ms of the relaunch:\n${program.output().slice(-4000)}`);
    assert.deepEqual([exit.code, exit.signal], [0, null]);
    const installed = join(s.home.env.XDG_DATA_HOME, APP_ID, "updates", "0.9.0", PACKAGE_NAME);
    execFileSync("cmp", [s.release.pkg, installed]);
  });
});

describe("an installed update whose restart fails", { skip: skipped ?? false }, () => {
  let s, program, browser, view;
  before(async () => {
    ({ s, program, browser, view } = await startOffered({ TORVEX_SIM_SHELL_FAIL: "relaunch" }));
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
    await s?.web.stop();
    s?.home.remove();
  });
  const page = () => view.page;
  const check = () => page().evaluate(() => __torvexHarness.app.updates.checkForAppUpdate());

  test("says to restart from the tray; a later check knows it is installed", async () => {
    const offer = toast(page(), "Torvexd 0.9.0 is available.");
    await offer.getByRole("button", { name: "Restart & update" }).click();
    await toast(page(), "Update installed. Restart Torvexd from the tray to finish.").waitFor();
    const installed = join(s.home.env.XDG_DATA_HOME, APP_ID, "updates", "0.9.0", PACKAGE_NAME);
    execFileSync("cmp", [s.release.pkg, installed]);
    await toast(page(), "Torvexd 0.9.0 is installed. Restart to finish.")
      .getByRole("button", { name: "Restart to finish" })
      .waitFor();
    assert.equal(program.child.exitCode, null, "the program keeps running");

    publish(s.web, s.release, s.releases, "0.8.0", PACKAGE_NAME, "good.minisig");
    await check();
    await toast(page(), "Update installed. Restart Torvexd to finish.").waitFor();
  });

  test("with the web site down a manual check says where to download", async () => {
    await s.web.stop();
    await check();
    await toast(page(), UNREACHABLE).waitFor();
  });
});

describe("a build without an update key", { skip: skipped ?? false }, () => {
  let s, program, browser, view;
  before(async () => {
    s = await setUp({ TORVEX_UPDATE_PUBLIC_KEY: "" });
    program = await startProgram(s.home, s.env);
    browser = await launchBrowser();
    view = await openPage(browser, program, { harness: true });
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
    await s?.web.stop();
    s?.home.remove();
  });

  test("the check answers without an error status, and a manual check never reads as current", async () => {
    const p = view.page;
    publish(s.web, s.release, s.releases, "0.8.0", PACKAGE_NAME, "good.minisig");
    const answered = p.waitForResponse((r) => r.url().includes("updater.check"));
    await p.evaluate(() => __torvexHarness.app.updates.checkForAppUpdate());
    assert.equal((await answered).status(), 200);
    await toast(p, UNREACHABLE).waitFor();
    assert.equal(await toast(p, "You're on the latest version of Torvexd.").count(), 0);
  });
});
