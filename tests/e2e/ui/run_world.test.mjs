// The run command's road as a newcomer walks it: scripts/run.sh in a fresh
// home (on this build's program), the printed address opened in Chromium,
// sign-up, the game recorded by itself, "Save clip", the clip in the library
// with its thumbnail, played, shared, the share page's video fetched and
// probed; then Ctrl+C, a second run.sh that is still signed in with the clip
// and its share, and a last Ctrl+C that leaves nothing running.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as delay } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { APP_ID, browserSkipped, launchBrowser, makeHome, waitFor } from "./support.mjs";

const REPO = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const EMAIL = "newcomer@example.com";
const PASSWORD = "correct horse battery";
const SCALE = Number(process.env.TORVEX_TEST_TIME_SCALE) || 1;
const STEP_MS = 30_000 * SCALE;

/** The live processes whose command line or environment mentions `text`:
 * whatever run.sh started in that home (the keyring daemon only has it in
 * its environment). */
function processesMentioning(text) {
  const found = [];
  for (const name of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const line = readFileSync(`/proc/${name}/cmdline`, "utf8").replaceAll("\0", " ");
      const environ = readFileSync(`/proc/${name}/environ`, "utf8");
      const state = readFileSync(`/proc/${name}/stat`, "utf8").replace(/.*\) /s, "")[0];
      if (state !== "Z" && (line.includes(text) || environ.includes(text))) found.push({ pid: Number(name), line });
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

/** What the program says of its recording, through its bridge. */
async function recordingStatus(run) {
  const res = await fetch(`${run.bridge.url}ipc/recording_status`, {
    method: "POST",
    headers: { Authorization: `Bearer ${run.bridge.token}`, "Content-Type": "application/json" },
    body: "{}",
  });
  return res.json();
}

/** scripts/run.sh as a person starts it, from the checkout; resolves once it
 * printed the address to open. */
async function startRun(home) {
  const env = {
    PATH: process.env.PATH,
    ...home.env,
    XDG_STATE_HOME: join(home.root, ".local/state"),
    TORVEX_RUN_BINARY: process.env.TORVEX_DESKTOP_BIN,
    // No display and no session bus: the headless road with its own keyring.
    TORVEX_CRASH_REPORT_ENDPOINT: "",
    TORVEX_STEAM_STORE_ORIGIN: "http://127.0.0.1:9",
    TORVEX_DISCORD_API_ORIGIN: "http://127.0.0.1:9",
    TORVEX_DISCORD_CDN_ORIGIN: "http://127.0.0.1:9",
  };
  const child = spawn("bash", ["scripts/run.sh"], { cwd: REPO, env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  let ended = null;
  void exited.then((e) => (ended = e));
  const address = await waitFor(
    "the address run.sh prints",
    () => {
      if (ended) throw new Error(`run.sh ended (${JSON.stringify(ended)}):\n${output}`);
      return /^torvex: open (http:\S+)$/m.exec(output)?.[1];
    },
    120_000 * SCALE,
  );
  const bridge = JSON.parse(readFileSync(join(home.env.XDG_DATA_HOME, APP_ID, "bridge.json"), "utf8"));
  return { child, exited, address, bridge, output: () => output };
}

/** SIGINT to run.sh, as Ctrl+C; every process it started must be gone
 * within 10 s. */
async function interrupt(run, home) {
  const started = processesMentioning(home.root).map((p) => p.pid);
  started.push(run.bridge.pid);
  const t0 = Date.now();
  run.child.kill("SIGINT");
  const result = await Promise.race([run.exited, delay(10_000 * SCALE).then(() => null)]);
  assert.ok(result, `run.sh still running 10 s after SIGINT:\n${run.output()}`);
  const left = () => started.filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/stat`, "utf8").replace(/.*\) /s, "")[0] !== "Z";
    } catch {
      return false;
    }
  });
  await waitFor("every process run.sh started to end", () => left().length === 0, Math.max(500, 10_000 * SCALE - (Date.now() - t0)))
    .catch(() => assert.fail(`still running after SIGINT: ${JSON.stringify(processesMentioning(home.root))}`));
  assert.ok(!existsSync(join(home.env.XDG_DATA_HOME, APP_ID, "bridge.json")), "bridge.json removed: the quit road");
}

describe("the run command's world", { skip: browserSkipped ?? false }, () => {
  let home, run, browser, page, shareUrl, clipTitle;
  before(async () => {
    home = makeHome();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    if (run && run.child.exitCode === null && run.child.signalCode === null) {
      run.child.kill("SIGTERM");
      await Promise.race([run.exited, delay(15_000)]);
    }
    for (const { pid } of processesMentioning(home.root)) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // Already gone.
      }
    }
    home?.remove();
  });

  async function open(address) {
    const context = await browser.newContext({ viewport: { width: 1600, height: 900 } });
    context.setDefaultTimeout(STEP_MS);
    page = await context.newPage();
    await page.goto(address);
    return page;
  }

  test("run.sh prints an address with a one-time code that the page trades and drops", async () => {
    run = await startRun(home);
    assert.match(run.address, /^http:\/\/127\.0\.0\.1:\d+\/#code=[0-9a-f]{64}$/);
    assert.ok(!run.output().includes(run.bridge.token), "the token is never printed");
    const p = await open(run.address);
    await p.getByRole("region", { name: "Sign-in screen" }).waitFor();
    assert.equal(p.url(), run.address.replace(/#.*/, ""));
    // Spent: a second page cannot trade it.
    const again = await fetch(new URL("/__token", run.address), {
      method: "POST",
      headers: { "X-Launch-Code": /code=(\w+)/.exec(run.address)[1] },
    });
    assert.equal(again.status, 401);
  });

  test("sign up with an e-mail; the game records by itself within 30 s", async () => {
    await page.getByRole("button", { name: "Continue with email" }).click();
    await page.getByLabel("Email").fill(EMAIL);
    await page.getByLabel("Password", { exact: true }).fill(PASSWORD);
    await page.getByRole("button", { name: "Create account" }).click();
    await page.getByRole("navigation", { name: "Main" }).waitFor();
    const backup = page.getByRole("dialog", { name: "Back up your clips?" });
    await backup.waitFor();
    await backup.getByRole("button", { name: "Not now" }).click();
    await page.getByRole("button", { name: /^Recording Skyforge Rally automatically/ }).waitFor({ timeout: 30_000 * SCALE });
  });

  test("Save clip: the clip is in the library with its thumbnail and plays", async () => {
    // Enough buffered for a clip of several seconds (the rail shows the
    // buffer's length, not what it holds yet).
    let status = null;
    await waitFor("six buffered seconds", async () => {
      status = await recordingStatus(run);
      return status.buffered_seconds >= 6;
    }, STEP_MS).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(status)}\n${run.output().slice(-3000)}`));
    const save = page.getByRole("button", { name: "Save clip" });
    await save.click();
    // The first clip's panel, then the library's latest clip.
    const panel = page.getByRole("article", { name: "Your first clip" });
    await panel.waitFor();
    await panel.getByRole("button", { name: "Not now" }).click();
    const latest = page.getByRole("article", { name: "Latest clip" });
    await latest.waitFor();
    const thumb = latest.locator("img").first();
    await thumb.waitFor();
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await thumb.elementHandle());
    clipTitle = await latest.getByRole("heading").first().innerText();
    await latest.getByRole("button", { name: "Watch" }).click();
    const view = page.getByRole("region", { name: "Clip view" });
    await view.waitFor();
    const video = await view.locator("video").first().elementHandle();
    const until = (what, check) =>
      page.waitForFunction(check, video).catch(async (e) => {
        const state = await video.evaluate((v) =>
          JSON.stringify({ src: v.currentSrc.replace(/token=\w+/, "token=…"), readyState: v.readyState,
            duration: v.duration, width: v.videoWidth, time: v.currentTime, paused: v.paused, error: v.error?.message }));
        assert.fail(`${what}: ${e.message}; the video: ${state}`);
      });
    await until("the clip's length", (v) => v.readyState >= 1 && v.duration >= 5);
    // It decodes: the picture has a size and time moves while it plays.
    await view.getByRole("button", { name: "Play", exact: true }).first().click();
    await until("playback", (v) => v.videoWidth > 0 && v.currentTime > 0.5);
  });

  test("Share clip: the share page plays the render, an H.264 MP4", async () => {
    const view = page.getByRole("region", { name: "Clip view" });
    await view.getByRole("button", { name: "Share clip" }).click();
    const link = view.getByRole("textbox", { name: "Share link" });
    await link.waitFor({ timeout: 60_000 * SCALE });
    shareUrl = await link.inputValue();
    assert.match(shareUrl, /^http:\/\/127\.0\.0\.1:\d+\//);
    const html = await (await fetch(shareUrl)).text();
    const src = /<video[^>]*\ssrc="([^"]+)"/.exec(html)?.[1];
    assert.ok(src, `a video on the share page: ${html.slice(0, 400)}`);
    const media = await fetch(new URL(src.replaceAll("&amp;", "&"), shareUrl));
    assert.equal(media.status, 200);
    const file = join(home.root, "share.mp4");
    writeFileSync(file, Buffer.from(await media.arrayBuffer()));
    const probe = JSON.parse(
      execFileSync("ffprobe", ["-v", "error", "-show_entries", "stream=codec_name,codec_type", "-of", "json", file], {
        encoding: "utf8",
      }),
    );
    assert.ok(probe.streams.some((s) => s.codec_type === "video" && s.codec_name === "h264"), JSON.stringify(probe));
    await page.context().close();
  });

  test("Ctrl+C ends everything; the next run.sh is still signed in with the clip and its share", async () => {
    await interrupt(run, home);
    run = await startRun(home);
    const p = await open(run.address);
    await p.getByRole("navigation", { name: "Main" }).waitFor();
    const latest = p.getByRole("article", { name: "Latest clip" });
    assert.equal(await latest.getByRole("heading").first().innerText(), clipTitle);
    await latest.getByRole("button", { name: "Watch" }).click();
    const view = p.getByRole("region", { name: "Clip view" });
    await view.waitFor();
    assert.equal(await view.getByRole("textbox", { name: "Share link" }).inputValue(), shareUrl);
    await p.context().close();
    await interrupt(run, home);
  });
});
