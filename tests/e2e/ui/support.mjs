// Starts the real program headless in a temporary home, and a fresh
// Chromium profile on its harness page.

import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, mkdirSync, existsSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { inflateSync } from "node:zlib";

// Chromium, its audio client and the suites' own folders make temporary
// entries that outlive a browser: all of them go into one folder of this
// run, removed when the suite ends, so nothing is left in the machine's /tmp.
const runTemp = mkdtempSync(join(tmpdir(), "torvex-ui-run-"));
process.env.TMPDIR = runTemp;
process.on("exit", () => rmSync(runTemp, { recursive: true, force: true, maxRetries: 10 }));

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
  // As the window's own arguments: media may play without a gesture.
  "--autoplay-policy=no-user-gesture-required",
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
    // What the program starts (its window's browser among them) keeps its
    // temporary entries in the home too.
    TMPDIR: join(root, "tmp"),
  };
  for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  // Retried: a browser that has just exited can still be writing its profile.
  const remove = () => rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  return { root, env, remove };
}

/** Every process now running: pid, parent pid, state letter ("Z" for one
 * that ended and waits for its parent) and program (null where unreadable). */
export function processTable() {
  const table = [];
  for (const name of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const [state, ppid] = readFileSync(`/proc/${name}/stat`, "utf8").replace(/.*\) /s, "").split(" ");
      let exe = null;
      try {
        exe = readlinkSync(`/proc/${name}/exe`);
      } catch {
        // Not ours to read.
      }
      table.push({ pid: Number(name), ppid: Number(ppid), state, exe });
    } catch {
      // Gone meanwhile.
    }
  }
  return table;
}

/** Simulated drives with a Steam library of one game, id 570 (and, with
 * `epicPlugin`, an Epic install of a plugin), and the variables that say
 * where those live. */
export function sampleGameDrives(root, { epicPlugin = false } = {}) {
  const drives = join(root, "drives");
  const put = (path, text) => {
    mkdirSync(dirname(join(drives, path)), { recursive: true });
    writeFileSync(join(drives, path), text);
  };
  put(
    "c/Program Files (x86)/Steam/steamapps/appmanifest_570.acf",
    '"AppState"\n{\n\t"appid"\t\t"570"\n\t"name"\t\t"Dota 2"\n\t"installdir"\t\t"dota 2 beta"\n}\n',
  );
  const env = { TORVEX_SIM_DRIVES: drives, "ProgramFiles(x86)": "C:\\Program Files (x86)" };
  if (!epicPlugin) return env;
  put(
    "c/ProgramData/Epic/EpicGamesLauncher/Data/Manifests/a.item",
    JSON.stringify({ DisplayName: "Harbor Lights", InstallLocation: "G:\\Epic\\Harbor", AppCategories: ["plugins"] }),
  );
  return { ...env, PROGRAMDATA: "C:\\ProgramData" };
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
    // Never the caller's bus or the real service: a bus nothing listens on
    // and a closed port, unless the test names its own.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home.root, "no-bus")}`,
    TORVEXD_API_URL: "http://127.0.0.1:9",
    TORVEX_STEAM_STORE_ORIGIN: "http://127.0.0.1:9",
    TORVEX_DISCORD_API_ORIGIN: "http://127.0.0.1:9",
    TORVEX_DISCORD_CDN_ORIGIN: "http://127.0.0.1:9",
    ...extraEnv,
  };
}

/** The keyring's test password: never empty (an empty one asks a prompter,
 * which fails without a display). */
export const KEYRING_PASSWORD = "keyring-test-password";
export const REFRESH_TOKEN_TARGET = `refresh_token.${APP_ID}`;

/** A private Secret Service for one test, the twin of
 * tests/support/private_keyring.h: a session bus on a socket in the home and
 * gnome-keyring unlocked by the test password. `env` goes to the program;
 * `stop` ends both daemons by the pids started here. */
export async function startKeyring(home) {
  const env = {
    PATH: process.env.PATH,
    HOME: home.env.HOME,
    XDG_DATA_HOME: home.env.XDG_DATA_HOME,
    XDG_RUNTIME_DIR: home.env.XDG_RUNTIME_DIR,
  };
  const [address, pid] = execFileSync(
    "dbus-daemon",
    ["--session", `--address=unix:path=${join(home.root, "bus")}`, "--fork",
      "--print-address=1", "--print-pid=1", "--nopidfile"],
    { env, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] },
  ).split("\n");
  env.DBUS_SESSION_BUS_ADDRESS = address;
  const busPid = Number(pid);
  const keyring = spawn(
    "gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"],
    { env, stdio: ["pipe", "ignore", "ignore"] },
  );
  keyring.stdin.end(KEYRING_PASSWORD);
  const run = (file, args, input) =>
    execFileSync(file, args, { env, input, encoding: "utf8", stdio: ["pipe", "pipe", "ignore"] });
  const stop = () => {
    keyring.kill("SIGTERM");
    try { process.kill(busPid, "SIGTERM"); } catch { /* already gone */ }
    process.off("exit", stop);
  };
  // A suite that fails before its own stop leaves no daemon behind.
  process.prependListener("exit", stop);
  try {
    // A client call before the daemon owns the name would start a second,
    // locked keyring through bus activation.
    await waitFor("the private keyring", () => {
      try {
        const owned = run("dbus-send", ["--session", "--print-reply",
          "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"]);
        if (!owned.includes("boolean true")) return false;
        run("secret-tool", ["search", "target", "torvex-keyring-probe"]);
        return true;
      } catch {
        return false;
      }
    });
  } catch (e) {
    stop();
    throw e;
  }
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    /** Stores `token` as another program of the user would: UTF-16LE bytes. */
    seed(token) {
      const blob = Buffer.from(token, "utf16le");
      execFileSync("secret-tool",
        ["store", "--label=t", "target", REFRESH_TOKEN_TARGET, "user", "refresh_token"],
        { env, input: blob, stdio: ["pipe", "ignore", "ignore"] });
    },
    /** `secret-tool search` of the entry; it prints the attributes on stderr. */
    search() {
      const r = spawnSync("secret-tool", ["search", "target", REFRESH_TOKEN_TARGET],
        { env, encoding: "utf8" });
      return r.stdout + r.stderr;
    },
    stop,
  };
}

/** The stand-in cloud service on a loopback port; its binary is named by
 * TORVEX_FAKE_CLOUD_BIN or sits beside the program's build. `control` posts
 * to its "/__fake/cloud/" routes. */
export async function startFakeCloud(dir) {
  const bin =
    process.env.TORVEX_FAKE_CLOUD_BIN ||
    join(dirname(desktopBinary()), "..", "tests", "fakes", "torvex-fake-cloud");
  const portFile = join(dir, "fake-cloud.port");
  const child = spawn(bin, ["--port-file", portFile], { stdio: "ignore" });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const port = await waitFor("the fake cloud's port", () =>
    existsSync(portFile) ? readFileSync(portFile, "utf8").trim() : null,
  );
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    control: async (what, body) => {
      const res = await fetch(`${url}/__fake/cloud/${what}`, { method: "POST", body: JSON.stringify(body) });
      if (res.status !== 200) throw new Error(`fake cloud ${what}: ${res.status} ${await res.text()}`);
      return res.json();
    },
    stop: async () => {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
    },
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

/** How long a page may take to show what the program answers. An
 * instrumented program (the sanitizer run sets the scale) answers slower: its
 * waits get the same extra time as the native checks. */
const LOAD_TIMEOUT_MS = 30_000 * (Number(process.env.TORVEX_TEST_TIME_SCALE) || 1);

/** Waits for the signed-in page (its main rail), which shows once the whole
 * library has loaded: a suite's shorter default is for single steps. A
 * timeout says which screen stood instead. */
export async function waitForLibrary(page) {
  const rail = page.getByRole("navigation", { name: "Main" });
  try {
    await rail.waitFor({ timeout: LOAD_TIMEOUT_MS });
  } catch (error) {
    const shown = await page
      .evaluate(() => {
        const root = document.querySelector(".app-root");
        const text = document.body.innerText.replace(/\s+/g, " ").slice(0, 300);
        return `stage ${root?.dataset.stage}, screen ${root?.dataset.screen}: ${text}`;
      })
      .catch((e) => `unreadable (${e.message})`);
    throw new Error(`${error.message}\n  the page showed ${shown}`, { cause: error });
  }
  return rail;
}

/** Shows the editor for the clip on the harness page and waits until its
 * saved project was looked for (and, when `loaded`, the file's metadata read). */
export async function openEditorPage(page, clipId, { loaded = true } = {}) {
  await page.evaluate((id) => {
    const { app } = __torvexHarness;
    app.selectedClipId = id;
    app.view = "editor";
  }, clipId);
  await page.getByRole("region", { name: "Editor" }).waitFor();
  await page.waitForFunction(
    ([id, loaded]) =>
      [...__torvexHarness.editor.openSessions].some((s) => s.clip.id === id && !s.restoring && (!loaded || s.loadedReal)),
    [clipId, loaded],
  );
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

/** One Chromium for a suite; pages come from `openPage`. */
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_FLAGS, headless: true });
}

/** The real page ("/#token=…"), or the harness page for its spy, in a fresh
 * context. `init` runs before any script of the page. */
export async function openPage(browser, program, options = {}) {
  const { harness = false, query = "", viewport, userAgent, deviceScaleFactor, init } = options;
  const context = await browser.newContext({ viewport, userAgent, deviceScaleFactor });
  // An instrumented program (the sanitizer run sets the scale) answers slower:
  // the waits for what it shows get the same extra time as the native checks.
  context.setDefaultTimeout(LOAD_TIMEOUT_MS);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  if (init) await page.addInitScript(init);
  const path = harness ? "harness.html" : "";
  await page.goto(`${program.bridge.url}${path}${query}#token=${program.bridge.token}`);
  if (harness) {
    await page.waitForFunction(() => "__torvexHarness" in window);
    await page.evaluate(() => __torvexHarness.ready);
  }
  return { page, errors, close: () => context.close() };
}

/** One native command, as curl would send it: { status, body }. */
export async function command(program, name, args = {}) {
  const res = await fetch(`${program.bridge.url}ipc/${encodeURIComponent(name)}`, {
    method: "POST",
    headers: {
      Authorization: `Bearer ${program.bridge.token}`,
      "Content-Type": "application/json",
    },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  let body = text;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    // An error text stays text.
  }
  return { status: res.status, body };
}

/** Ends what a suite started, the page and browser first (they hold the
 * program's pages), the home last (the others write into it until they are
 * gone); any part may be missing. */
export async function stopAll({ view, browser, program, keyring, cloud, home }) {
  await view?.close();
  await browser?.close();
  await program?.stop();
  keyring?.stop();
  await cloud?.stop();
  home?.remove();
}

/** Registers a new account by the native command, opens the harness page,
 * answers the backup prompt with "Not now" and opens the settings from the
 * rail, the pointer moved off the rail so it folds away: the opened page. */
export async function openSettingsSignedIn(browser, program, { email, password, viewport }) {
  const answer = await command(program, "auth_register", { email, password });
  if (answer.status !== 200) throw new Error(`auth_register: ${answer.status} ${JSON.stringify(answer.body)}`);
  const view = await openPage(browser, program, { harness: true, viewport });
  const rail = await waitForLibrary(view.page);
  await dismissBackupPrompt(view.page);
  await rail.getByRole("button", { name: "Settings" }).click();
  // The open rail lies over the list while the pointer stays on it.
  await view.page.mouse.move(viewport.width - 10, viewport.height - 10);
  await view.page.waitForFunction(() => document.querySelector(".rail")?.getBoundingClientRect().width <= 64);
  await view.page.getByRole("heading", { name: "Video quality", level: 2 }).waitFor();
  return view;
}

/** A new account is asked about backup first: "Not now", for checks about
 * the page behind the prompt. */
export async function dismissBackupPrompt(page) {
  await page.getByRole("dialog", { name: "Back up your clips?" }).getByRole("button", { name: "Not now" }).click();
}

/** Registers by the native command and reloads, as a returning person would
 * reopen the window: the stored session is restored. */
export async function signInByCommand(program, page, email, password) {
  const answer = await command(program, "auth_register", { email, password });
  if (answer.status !== 200) throw new Error(`auth_register: ${answer.status} ${JSON.stringify(answer.body)}`);
  await page.reload();
  await waitForLibrary(page);
  return answer.body;
}

/** Where screenshots of layout checks are kept for a person to look at. */
export function artifactDir() {
  const dir = process.env.TORVEX_UI_ARTIFACT_DIR || join(tmpdir(), "torvex-ui-artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** Decodes an 8-bit RGB or RGBA, non-interlaced PNG (what Chromium's
 * screenshots are) into { width, height, channels, pixels }. */
function decodePng(png) {
  const chunks = [];
  let width = 0;
  let height = 0;
  let channels = 0;
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      const [depth, colour, , , interlace] = data.subarray(8, 13);
      if (depth !== 8 || (colour !== 2 && colour !== 6) || interlace !== 0) {
        throw new Error(`unexpected PNG form: depth ${depth}, colour ${colour}, interlace ${interlace}`);
      }
      channels = colour === 6 ? 4 : 3;
    } else if (type === "IDAT") {
      chunks.push(data);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = y * stride;
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[out + x - channels] : 0;
      const b = y > 0 ? pixels[out - stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[out - stride + x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[out + x] = v & 0xff;
    }
  }
  return { width, height, channels, pixels };
}

/**
 * Takes a screenshot of the page, keeps it as `<name>.png` in the artifact
 * folder and answers its pixels: { width, height, path, at(x, y) → [r, g, b],
 * share(rect, test) → the fraction of the rect's pixels for which
 * test([r, g, b]) holds }.
 */
export async function screenshotPixels(page, name) {
  const png = await page.screenshot();
  const path = join(artifactDir(), `${name}.png`);
  writeFileSync(path, png);
  const { width, height, channels, pixels } = decodePng(png);
  const at = (x, y) => {
    const i = (Math.floor(y) * width + Math.floor(x)) * channels;
    return [pixels[i], pixels[i + 1], pixels[i + 2]];
  };
  const share = (rect, test) => {
    let hit = 0;
    let all = 0;
    for (let y = Math.max(0, rect.y); y < Math.min(height, rect.y + rect.height); y++) {
      for (let x = Math.max(0, rect.x); x < Math.min(width, rect.x + rect.width); x++) {
        all++;
        if (test(at(x, y))) hit++;
      }
    }
    return all ? hit / all : 0;
  };
  return { width, height, path, at, share };
}
