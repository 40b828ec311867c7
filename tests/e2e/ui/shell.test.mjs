// What needs the shell's services beyond commands: error mirroring into the
// log file, crash reports and the exit flush on quit, and the platform
// helpers. Runs against the real program, started headless.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import {
  chmodSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  writeFileSync,
} from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as delay } from "node:timers/promises";
import { startCollector } from "./collector.mjs";
import {
  APP_ID,
  CHROMIUM,
  browserSkipped,
  makeHome,
  openHarness,
  startProgram,
  waitFor,
} from "./support.mjs";

const require = createRequire(new URL("../../../ui/package.json", import.meta.url));
const { chromium } = require("playwright-core");
const XVFB = "/usr/bin/Xvfb";

function logLines(home) {
  const day = new Date().toISOString().slice(0, 10);
  const file = join(home.env.XDG_DATA_HOME, APP_ID, "logs", `torvex-desktop.log.${day}`);
  return existsSync(file) ? readFileSync(file, "utf8").split("\n") : [];
}

describe("errors reach the log file and the collector once", { skip: browserSkipped ?? false }, () => {
  let home, collector, program, harness;
  before(async () => {
    home = makeHome();
    collector = await startCollector();
    // One collector for both sides; the bridge's policy admits the address in force.
    program = await startProgram(home, { TORVEX_CRASH_REPORT_ENDPOINT: collector.endpoint });
    harness = await openHarness(program, `?crash=${encodeURIComponent(collector.endpoint)}`);
  });
  after(async () => {
    await harness?.close();
    await program?.stop();
    await collector?.close();
    home?.remove();
  });

  const cases = [
    {
      name: "an error thrown in a timer",
      probe: "probe-7f3a",
      context: "window.onerror",
      raise: (probe) => setTimeout(() => {
        throw new Error(probe);
      }, 0),
    },
    {
      name: "an unhandled rejection",
      probe: "probe-rej-51c0",
      context: "unhandledrejection",
      raise: (probe) => void Promise.reject(new Error(probe)),
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await harness.page.evaluate(`(${c.raise.toString()})(${JSON.stringify(c.probe)})`);
      const mine = () => collector.reports.filter((r) => r.report?.message === c.probe);
      const lines = () => logLines(home).filter((l) => l.includes(c.probe) && l.includes(" ERROR "));
      await waitFor("the report and the log line", () => mine().length >= 1 && lines().length >= 1);
      await delay(300); // a second copy would have arrived by now
      assert.equal(mine().length, 1);
      const { report, key } = mine()[0];
      assert.equal(key, "0123456789abcdef0123456789abcdef");
      assert.equal(report.tags["app.layer"], "webview");
      assert.equal(report.release, "torvex-desktop@0.8.0");
      assert.equal(lines().length, 1);
      assert.match(lines()[0], / ERROR .*webview/);
      assert.match(lines()[0], new RegExp(`context=${c.context.replace(".", "\\.")}`));
    });
  }
});

describe("quit from the tray flushes the interface's reports", { skip: browserSkipped ?? false }, () => {
  // An instrumented build (TORVEX_TEST_TIME_SCALE, set by the sanitizer run)
  // takes longer to tear down: its leak check runs at exit, and on two busy
  // cores that alone took over five seconds.
  const scale = Number(process.env.TORVEX_TEST_TIME_SCALE ?? "1") || 1;
  const teardownMs = scale > 1 ? 8000 : 0;
  const cases = [
    { name: "collector answers after 300 ms", collector: { delayMs: 300 }, withinMs: 1500, gets: true },
    { name: "collector never answers", collector: { never: true }, withinMs: 3000, gets: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const home = makeHome();
      const collector = await startCollector(c.collector);
      const program = await startProgram(home, { TORVEX_CRASH_REPORT_ENDPOINT: collector.endpoint });
      const harness = await openHarness(program, `?crash=${encodeURIComponent(collector.endpoint)}`);
      try {
        await harness.page.evaluate(() =>
          __torvexHarness.log.captureError(new Error("queued-before-quit"), "e2e"),
        );
        const start = Date.now();
        const quit = await program.shellAction("tray-menu", "?id=quit");
        assert.equal(quit.status, 200, `tray-menu quit answered ${quit.status} ${quit.text}`);
        const withinMs = c.withinMs * scale + teardownMs;
        const exit = await Promise.race([program.exited, delay(withinMs + 2000).then(() => null)]);
        assert.ok(exit, "the program did not exit");
        assert.equal(exit.code, 0);
        assert.ok(exit.at - start <= withinMs, `exit took ${exit.at - start} ms, allowed ${withinMs} ms`);
        const got = collector.reports.some((r) => r.report?.message === "queued-before-quit");
        assert.equal(got, c.gets);
      } finally {
        await harness.close();
        await program.stop();
        await collector.close();
        home.remove();
      }
    });
  }
});

describe("platform helpers through the shell services", { skip: browserSkipped ?? false }, () => {
  let home, program, harness;
  before(async () => {
    home = makeHome();
    program = await startProgram(home);
    harness = await openHarness(program);
  });
  after(async () => {
    await harness?.close();
    await program?.stop();
    home?.remove();
  });

  const control = async (action, body = "") => {
    const res = await program.shellAction(action, "", body);
    assert.equal(res.status, 200, `${action} answered ${res.status} ${res.text}`);
    return res.text ? JSON.parse(res.text) : null;
  };

  test("copyText reaches the clipboard", async () => {
    await harness.page.evaluate(() => __torvexHarness.platform.copyText("x"));
    assert.deepEqual(await control("clipboard"), { text: "x" });
  });

  test("pickFolder answers the queued choice, and null on a cancel", async () => {
    await control("dialog-answer", JSON.stringify({ path: "/tmp/chosen folder" }));
    await control("dialog-answer", JSON.stringify({ cancel: true }));
    const answers = await harness.page.evaluate(async () => [
      await __torvexHarness.platform.pickFolder("Pick"),
      await __torvexHarness.platform.pickFolder("Pick"),
    ]);
    assert.deepEqual(answers, ["/tmp/chosen folder", null]);
  });

  test("hide tells the page before the window is hidden", async () => {
    const seen = await harness.page.evaluate(async () => {
      const order = [];
      window.addEventListener("torvex:frontend-visible", (e) => order.push(e.detail), { once: true });
      const hidden = __torvexHarness.platform.appWindow.hide().then(() => order.push("hidden"));
      await hidden;
      return order;
    });
    assert.deepEqual(seen, [{ visible: false, reason: "window-hide-request" }, "hidden"]);
    const state = await control("window-state");
    assert.equal(state.visible, false);
  });

  test("appVersion is the build's version", async () => {
    assert.equal(await harness.page.evaluate(() => __torvexHarness.platform.appVersion()), "0.8.0");
  });

  test("window buttons change the shell's window", async () => {
    const cases = [
      { button: "minimize", state: { visible: true, minimized: true } },
      { button: "toggleMaximize", state: { visible: true, maximized: true } },
      { button: "toggleMaximize", state: { visible: true, maximized: false } },
      { button: "close", state: { visible: false } },
    ];
    for (const c of cases) {
      await control("tray-click"); // shows the window again, as a person would
      await harness.page.evaluate((b) => __torvexHarness.platform.appWindow[b](), c.button);
      const state = await control("window-state");
      for (const [key, value] of Object.entries(c.state)) {
        assert.equal(state[key], value, `${c.button}: ${key}`);
      }
    }
  });

  test("autostart keeps its flag", async () => {
    const flags = await harness.page.evaluate(async () => {
      const { autostart } = __torvexHarness.platform;
      const seen = [await autostart.isEnabled()];
      await autostart.enable();
      seen.push(await autostart.isEnabled());
      await autostart.disable();
      seen.push(await autostart.isEnabled());
      return seen;
    });
    assert.deepEqual(flags, [false, true, false]);
  });

  test("a page without the token is refused by status, not by body text", async () => {
    const page = await harness.browser.newPage();
    try {
      await page.goto(`${program.bridge.url}harness.html#token=00`);
      await page.waitForFunction(() => "__torvexHarness" in window);
      const refused = await page.evaluate(() =>
        window.__TORVEX_SHELL__.service("app.version").then(
          () => null,
          (e) => ({ error: e instanceof Error, status: e.status }),
        ),
      );
      assert.deepEqual(refused, { error: true, status: 401 });
      // The helper falls back to its default.
      assert.equal(await page.evaluate(() => __torvexHarness.platform.appVersion()), null);
    } finally {
      await page.close();
    }
  });
});

// Every process's command line, by pid (those that went meanwhile left out).
function commandLines() {
  const lines = new Map();
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      lines.set(pid, readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " "));
    } catch {
      // ended while listed
    }
  }
  return lines;
}

/** An X server of its own on a free display; resolves once it is up. */
async function startXvfb() {
  const args = ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"];
  const child = spawn(XVFB, args, { stdio: ["ignore", "ignore", "pipe", "pipe"] });
  let number = "";
  child.stdio[3].on("data", (d) => (number += d));
  await waitFor("the X display", () => number.includes("\n"));
  return { display: `:${number.trim()}`, stop: () => child.kill("SIGTERM") };
}

const desktopSkipped =
  browserSkipped ??
  (existsSync(XVFB) ? null : `desktop suite skipped: Xvfb is not installed at ${XVFB}`);
if (desktopSkipped && !browserSkipped) console.log(desktopSkipped);

describe("the desktop window under Xvfb", { skip: desktopSkipped ?? false }, () => {
  let home, xvfb, program, browser, windowPid;
  before(async () => {
    home = makeHome();
    xvfb = await startXvfb();
    // The program starts "chromium" from PATH: this one can run as root and
    // lets the test reach the page. Its flags are not the program's.
    const bin = join(home.root, "bin");
    mkdirSync(bin);
    writeFileSync(
      join(bin, "chromium"),
      `#!/bin/sh\nexec ${CHROMIUM} --no-sandbox --disable-gpu --remote-debugging-port=0 "$@"\n`,
    );
    chmodSync(join(bin, "chromium"), 0o755);
    program = await startProgram(home, {
      TORVEX_SHELL: "desktop",
      DISPLAY: xvfb.display,
      PATH: `${bin}:${process.env.PATH}`,
    });
    const portFile = join(home.env.XDG_CONFIG_HOME, "chromium", "DevToolsActivePort");
    // A browser's first start in a fresh profile is slow on a loaded machine.
    const port = await waitFor(
      "Chromium's debugging port",
      () => (existsSync(portFile) ? readFileSync(portFile, "utf8").split("\n")[0] : null),
      30_000,
    );
    browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
    xvfb?.stop();
    // The browser writes its profile into the home until it is gone.
    if (windowPid) {
      await waitFor("the browser's exit", () => !existsSync(`/proc/${windowPid}`), 30_000);
    }
    home?.remove();
  });

  test("no command line holds the token or a code; every window and reload signs in", async () => {
    const { token, url } = program.bridge;
    const lines = [...commandLines()];
    assert.deepEqual(lines.filter(([, l]) => l.includes(token)), []);
    // Other programs on this machine may carry codes of their own bridges.
    assert.deepEqual(lines.filter(([, l]) => l.includes(url) && l.includes("code=")), []);
    const started = lines.find(([, l]) => l.includes(`--app=${url}__launch `));
    assert.ok(started, "no browser window was started at the bridge's launch address");
    windowPid = started[0];

    const signedIn = async (page) => {
      await page.waitForFunction(() => "__TORVEX_SHELL__" in window);
      const version = await page.evaluate(() => window.__TORVEX_SHELL__.service("app.version"));
      assert.equal(version, "0.8.0");
      // The spent code left the address.
      assert.equal(new URL(page.url()).hash, "");
    };
    const page = await waitFor(
      "the window's page",
      () => browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(url)),
      30_000,
    );
    await signedIn(page);
    await page.reload();
    await signedIn(page);
    const second = await page.context().newPage();
    await second.goto(`${url}__launch`);
    await signedIn(second);
    await second.close();

    const visit = await fetch(`${url}__launch`, { redirect: "manual" });
    assert.equal(visit.status, 303);
    const code = /^\/#code=([0-9a-f]{64})$/.exec(visit.headers.get("location"))?.[1];
    assert.ok(code, visit.headers.get("location"));
    const trade = () =>
      fetch(`${url}__token`, { method: "POST", headers: { "X-Launch-Code": code } });
    const traded = await trade();
    assert.equal(traded.status, 200);
    assert.equal(await traded.text(), token);
    const reused = await trade();
    assert.equal(reused.status, 401);
    assert.equal(await reused.text(), "unauthorized");
  });
});
