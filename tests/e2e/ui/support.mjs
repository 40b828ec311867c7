// Starts the real program headless in a temporary home, and a fresh
// Chromium profile on its harness page.

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, mkdirSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as delay } from "node:timers/promises";

const require = createRequire(new URL("../../../ui/package.json", import.meta.url));
const { chromium } = require("playwright-core");

export const APP_ID = "app.torvexd.desktop";
export const CHROMIUM = process.env.TORVEX_CHROMIUM || "/usr/bin/chromium";
const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Why the browser suites cannot run here, or null. */
export const browserSkipped = existsSync(CHROMIUM)
  ? null
  : `browser suite skipped: chromium is not installed at ${CHROMIUM}`;
if (browserSkipped) console.log(browserSkipped);

function desktopBinary() {
  const bin = process.env.TORVEX_DESKTOP_BIN;
  if (!bin) throw new Error("TORVEX_DESKTOP_BIN names the torvex_desktop to test");
  return bin;
}

/** A temporary home with the XDG folders inside it. */
export function makeHome() {
  const root = mkdtempSync(join(tmpdir(), "torvex-ui-e2e-"));
  const env = {
    HOME: root,
    XDG_CONFIG_HOME: join(root, ".config"),
    XDG_DATA_HOME: join(root, ".local/share"),
    XDG_CACHE_HOME: join(root, ".cache"),
    XDG_RUNTIME_DIR: join(root, "run"),
  };
  for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  return { root, env, remove: () => rmSync(root, { recursive: true, force: true }) };
}

/** Polls `check` (which may be async) until it gives a truthy value. */
async function waitFor(what, check, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await delay(25);
  }
}

function programEnv(home, extraEnv) {
  return {
    PATH: process.env.PATH,
    ...home.env,
    TORVEX_SHELL: "headless",
    TORVEX_CRASH_REPORT_ENDPOINT: "",
    ...extraEnv,
  };
}

/** A second start in the same home (it hands its arguments over and ends);
 * resolves with its exit code. */
export function startSecondInstance(home, args, extraEnv = {}) {
  const child = spawn(desktopBinary(), args, {
    env: programEnv(home, extraEnv),
    stdio: "ignore",
  });
  return new Promise((resolve) => child.on("exit", (code) => resolve(code)));
}

/** The program started headless with `args`; resolves once bridge.json is
 * written. */
export async function startProgram(home, extraEnv = {}, args = []) {
  const env = programEnv(home, extraEnv);
  const child = spawn(desktopBinary(), args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => resolve({ code, signal, at: Date.now() })),
  );
  const file = join(home.env.XDG_DATA_HOME, APP_ID, "bridge.json");
  let dead = false;
  void exited.then(() => (dead = true));
  await waitFor("bridge.json", () => {
    if (dead) throw new Error(`the program exited before its bridge was up:\n${output}`);
    if (!existsSync(file)) return null;
    try {
      return JSON.parse(readFileSync(file, "utf8"));
    } catch {
      return null; // written by rename, but be patient with a half-read
    }
  });
  const bridge = JSON.parse(readFileSync(file, "utf8"));
  return {
    child,
    bridge,
    exited,
    output: () => output,
    /** What a person does to the window and tray, through the test controls. */
    async shellAction(action, query = "", body = "") {
      const res = await fetch(`${bridge.url}shell/${action}${query}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${bridge.token}`, "Content-Type": "application/json" },
        body,
      });
      return { status: res.status, text: await res.text() };
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const result = await Promise.race([exited, delay(5000).then(() => null)]);
      if (!result) child.kill("SIGKILL");
      await exited;
    },
  };
}

/** A fresh Chromium profile with the harness page open at the bridge. */
export async function openHarness(program, query = "") {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: CHROMIUM_FLAGS,
    headless: true,
  });
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  await page.goto(`${program.bridge.url}harness.html${query}#token=${program.bridge.token}`);
  await page.waitForFunction(() => "__torvexHarness" in window);
  await page.evaluate(() => __torvexHarness.ready);
  return { browser, page, errors, close: () => browser.close() };
}

export { waitFor };
