// The page root, the shell chrome and the recording controls in Chromium
// against the real program, driven as a person would: by role and
// accessible name on the real page ("/#token=…"). The harness page is opened
// only for its record of native calls. One program start serves each group.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  APP_ID,
  browserSkipped,
  command,
  dismissBackupPrompt,
  launchBrowser,
  makeHome,
  openPage,
  sampleGameDrives,
  screenshotPixels,
  signInByCommand,
  startFakeCloud,
  startKeyring,
  startProgram,
  stopAll,
  waitFor,
  waitForLibrary,
} from "./support.mjs";

// One 1280x720 monitor on an NVIDIA adapter: the encoder stand-in records it.
const monitor = { device: "\\\\.\\DISPLAY1", rect: [0, 0, 1280, 720], mode: { width: 1280, height: 720, hz: 60 } };
const WORLD = { nvidia: true, monitors: [monitor] };
const VIEWPORT = { width: 1600, height: 900 };
const SCALE = Number(process.env.TORVEX_TEST_TIME_SCALE) || 1;
const PASSWORD = "correct-horse-42";
const GATE_TEXT =
  "This version can't talk to our servers anymore. Updating takes under a minute and your clips and settings stay exactly where they are.";

const run = (tool, args) => execFileSync(tool, args, { encoding: "utf8" }).trim();
// The program writes the library meanwhile: wait for its lock, not fail.
const countClips = (db) => run("sqlite3", ["-cmd", ".timeout 5000", db, "select count(*) from clips"]);

function worldFile(home, world = WORLD) {
  const file = join(home.root, "world.json");
  writeFileSync(file, JSON.stringify(world));
  return file;
}

/** Registers by the native command and reloads; a new account is asked
 * about backup first, and these checks are about the page behind it. */
async function signIn(program, page, email) {
  const account = await signInByCommand(program, page, email, PASSWORD);
  await dismissBackupPrompt(page);
  return account;
}

/** The real page of a program whose session is stored: the shell. */
async function openSignedIn(browser, program, options) {
  const opened = await openPage(browser, program, options);
  await waitForLibrary(opened.page);
  return opened;
}

const box = (locator) => locator.boundingBox();
const near = (a, b, slack = 1) => Math.abs(a - b) <= slack;

/** How many animations a busy ring and a share ring (the one marked to keep
 * moving) run under the page's own styles, through two rings put in the page
 * for the count. */
function spinnerMotion(p) {
  return p.evaluate(() => {
    const make = (extra) => {
      const el = document.createElement("span");
      el.className = `spin-ring ${extra}`;
      document.body.append(el);
      return el;
    };
    const ring = make("");
    const kept = make("keep-motion");
    const counts = { ring: ring.getAnimations().length, kept: kept.getAnimations().length };
    ring.remove();
    kept.remove();
    return counts;
  });
}

describe("the page signed out, then signed in", { skip: browserSkipped ?? false }, () => {
  let home, cloud, keyring, program, browser, view;
  const page = () => view.page;
  before(async () => {
    home = makeHome();
    cloud = await startFakeCloud(home.root);
    keyring = await startKeyring(home);
    // The fake is also the web site of releases; until the gate check names
    // a folder it has none, so the start-up update check fails quietly.
    const pub = join(home.root, "update.pub");
    execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", join(home.root, "update.sec")], { stdio: "ignore" });
    program = await startProgram(home, {
      TORVEX_UPDATE_PUBLIC_KEY: readFileSync(pub, "utf8").trim().split("\n").at(-1),
      TORVEX_SIM_WORLD: worldFile(home),
      TORVEXD_API_URL: cloud.url,
      TORVEXD_WEB_URL: cloud.url,
      ...keyring.env,
    });
    browser = await launchBrowser();
  });
  after(() => stopAll({ browser, program, keyring, cloud, home }));

  test("is titled Torvexd, and Ctrl+1 on the sign-in screen does nothing", async () => {
    const { page, errors, close } = await openPage(browser, program, { viewport: VIEWPORT });
    const signIn = page.getByRole("region", { name: "Sign-in screen" });
    await signIn.waitFor();
    assert.equal(await page.title(), "Torvexd");
    const prevented = await page.evaluate(() => {
      const event = new KeyboardEvent("keydown", { key: "1", ctrlKey: true, cancelable: true, bubbles: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    });
    await page.keyboard.press("Control+1");
    assert.equal(prevented, false);
    assert.equal(await signIn.isVisible(), true);
    assert.equal(await page.getByRole("navigation", { name: "Main" }).count(), 0);
    // The window chrome carries the window buttons, but no lockup here.
    for (const name of ["Minimize", "Maximize", "Close"]) {
      assert.equal(await page.getByRole("button", { name, exact: true }).count(), 1, name);
    }
    assert.deepEqual(errors, []);
    await close();
  });

  test("serves the brand: pixel marks and watermarks of their sizes, icons linked", async () => {
    const size = async (name) => {
      const res = await fetch(`${program.bridge.url}brand/${name}`);
      assert.equal(res.status, 200, name);
      const png = Buffer.from(await res.arrayBuffer());
      assert.equal(png.subarray(1, 4).toString(), "PNG", name);
      return [png.readUInt32BE(16), png.readUInt32BE(20)];
    };
    for (const n of [16, 20, 24, 32, 48, 64]) assert.deepEqual(await size(`app-${n}.png`), [n, n]);
    assert.deepEqual(await size("watermark-coral.png"), [2400, 501]);
    assert.deepEqual(await size("watermark-white.png"), [2400, 501]);
    for (const [name, ratio] of [
      ["mark.svg", "0 0 102 71"],
      ["wordmark.svg", "0 0 3092 715"],
      ["lockup-h.svg", "0 0 4390 790"],
      ["lockup-stacked.svg", "0 0 3140 1830"],
    ]) {
      const text = await (await fetch(`${program.bridge.url}brand/${name}`)).text();
      assert.match(text, new RegExp(`viewBox="${ratio}"`), name);
    }
    const { page, close } = await openPage(browser, program);
    const icons = await page.evaluate(() =>
      [...document.querySelectorAll('link[rel="icon"]')].map((l) => new URL(l.href).pathname),
    );
    assert.deepEqual(icons, ["/brand/app-16.png", "/brand/app-32.png"]);
    await close();
  });

  test("the splash shows the 48 px mark centred above its text", async () => {
    const { page, close } = await openPage(browser, program, {
      viewport: VIEWPORT,
      // The session restore is held, so the page stays on its first screen.
      init: () => {
        const fetch = window.fetch.bind(window);
        window.fetch = (input, init) =>
          String(input).includes("/ipc/auth_session") ? new Promise(() => {}) : fetch(input, init);
      },
    });
    const text = page.getByText("Loading your clips…");
    await text.waitFor();
    const mark = page.locator(".splash-content [role=img]");
    const [m, t] = [await box(mark), await box(text)];
    // Measured untransformed: the mark breathes around its centre.
    assert.equal(await mark.evaluate((el) => el.offsetHeight), 48);
    assert.ok(m.y + m.height <= t.y, "the mark is above the text");
    assert.ok(near(m.x + m.width / 2, t.x + t.width / 2, 1.5), "centred on the text");
    assert.ok(near(m.x + m.width / 2, VIEWPORT.width / 2, 1.5), "centred in the window");
    await screenshotPixels(page, "splash");
    await close();
  });
  test("signs in by the account command and reloads", async () => {
    view = await openPage(browser, program, { viewport: VIEWPORT });
    await page().getByRole("region", { name: "Sign-in screen" }).waitFor();
    const user = await signIn(program, page(), "sam@example.com");
    assert.match(JSON.stringify(user), /sam@example\.com/);
  });

  test("view shortcuts, the empty clip screen and its settings button", async () => {
    const p = page();
    assert.equal(await p.title(), "Torvexd");
    await p.keyboard.press("Control+2");
    await p.getByRole("heading", { name: "Nothing to inspect yet" }).waitFor();
    assert.equal(await p.locator("kbd", { hasText: /^F8$/ }).count(), 1);
    await p.getByRole("button", { name: "Recording settings" }).click();
    await p.getByRole("region", { name: "Settings" }).getByRole("heading", { name: "Video quality" }).waitFor();
    for (const from of ["Control+1", "Control+2", "Control+3"]) {
      await p.keyboard.press(from);
      await p.keyboard.press("Control+3");
      await p.getByRole("region", { name: "Settings" }).waitFor();
    }
    await p.keyboard.press("Control+1");
    await p.getByRole("region", { name: "Library view" }).waitFor();
  });

  test("layout: rail, band, window buttons, toast host, no overflow", async () => {
    const p = page();
    await p.mouse.move(VIEWPORT.width - 10, VIEWPORT.height - 10);
    const rail = await box(p.getByRole("navigation", { name: "Main" }));
    assert.deepEqual([rail.x, rail.y, rail.width, rail.height], [0, 0, 64, VIEWPORT.height]);
    const band = await box(p.locator(".band"));
    assert.deepEqual([band.x, band.y, band.height], [64, 0, 40]);
    const close = await box(p.getByRole("button", { name: "Close", exact: true }));
    const minimize = await box(p.getByRole("button", { name: "Minimize", exact: true }));
    assert.ok(close.y >= band.y && close.y + close.height <= band.y + band.height, "buttons in the band");
    assert.ok(near(close.x + close.width, VIEWPORT.width), "Close at the right edge");
    assert.ok(minimize.x < close.x);
    const host = await box(p.locator(".toast-host"));
    assert.ok(near(host.x + host.width, VIEWPORT.width - 20) && near(host.y + host.height, VIEWPORT.height - 20));
    const overflow = await p.evaluate(() => {
      const el = document.scrollingElement;
      return [el.scrollWidth - innerWidth, el.scrollHeight - innerHeight];
    });
    assert.deepEqual(overflow, [0, 0]);

    // The open rail lies over the sheet; the sheet does not move.
    const sheetBefore = await box(p.locator(".sheet"));
    await p.mouse.move(30, 400);
    await p.waitForFunction(() => document.querySelector(".rail")?.getBoundingClientRect().width > 64);
    const opened = await box(p.getByRole("navigation", { name: "Main" }));
    assert.ok(opened.width > 64);
    assert.deepEqual(await box(p.locator(".sheet")), sheetBefore);
    await p.mouse.move(VIEWPORT.width - 10, VIEWPORT.height - 10);

    // A Mac user agent puts the window buttons at the left.
    const mac = await openSignedIn(browser, program, {
      viewport: VIEWPORT,
      userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 Chrome/130.0 Safari/537.36",
    });
    const macClose = await box(mac.page.getByRole("button", { name: "Close", exact: true }));
    assert.ok(macClose.x < 64 + 100, `Close at the left, x=${macClose.x}`);
    await mac.close();
  });

  test("the 24 px mark loads the pixel mark of the display scale", async () => {
    for (const [scale, file] of [
      [1, "app-24.png"],
      [2, "app-48.png"],
    ]) {
      const opened = await openSignedIn(browser, program, { viewport: VIEWPORT, deviceScaleFactor: scale });
      const p = opened.page;
      const mark = p.getByRole("navigation", { name: "Main" }).getByRole("img", { name: "Torvexd" }).first();
      await mark.waitFor();
      await p.waitForFunction(() => document.querySelector(".rail img.brand")?.complete);
      const src = await mark.evaluate((img) => [new URL(img.currentSrc).pathname, img.naturalWidth]);
      assert.deepEqual(src, [`/brand/${file}`, scale * 24]);
      await opened.close();
    }
  });

  test("game art falls through dead hosts to the data icon, else the initials; the tooltip is the name", async () => {
    // Every host refuses, so each web candidate fails in turn. The native
    // side never gives one game store art, a Steam id and an executable icon
    // together, so the entries are put into the harness page's store.
    const dead = "https://127.0.0.1:1";
    const { page: p, close } = await openSignedIn(browser, program, {
      harness: true,
      viewport: VIEWPORT,
      query: `?storeCdn=${dead}&iconCdn=${dead}`,
    });
    const png = Buffer.from(await (await fetch(`${program.bridge.url}brand/app-24.png`)).arrayBuffer());
    const icon = `data:image/png;base64,${png.toString("base64")}`;
    const failed = [];
    p.on("requestfailed", (r) => failed.push(r.url()));
    await p.keyboard.press("Control+3");
    await p.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Auto-record", exact: true }).click();
    await p.getByRole("heading", { name: "Auto-record", level: 2 }).waitFor();

    // Both names have a curated row, so all four candidates are in play.
    const cases = [
      {
        name: "How to Fish", steamAppId: "4242", iconDataUrl: icon, ends: icon,
        curated: "/app-icons/998877665544332211/00112233445566778899aabbccddeeff.png",
      },
      {
        name: "Marrow Moon Siege", steamAppId: "4343", iconDataUrl: null, ends: "MM",
        curated: "/app-icons/1200000000000000042/deadbeefcafef00d0123456789abcdef.png",
      },
    ];
    await p.evaluate(
      ([games, host]) => {
        __torvexHarness.app.installedGames = games.map(({ name, steamAppId, iconDataUrl }) => ({
          id: `steam:${steamAppId}`, name, steamAppId, iconDataUrl,
          launcher: "Steam",
          installPath: `C:\\Games\\${name}`,
          kind: "game",
          artUrl: `${host}/art/${steamAppId}.jpg`,
        }));
      },
      [cases, dead],
    );
    const list = p.getByRole("list", { name: "Games" });
    for (const { name, steamAppId, iconDataUrl, ends, curated } of cases) {
      const tile = list.getByRole("listitem", { name }).locator(".art-tile");
      await waitFor(`${name}'s last candidate`, async () => (await tile.getAttribute("data-art")) === (iconDataUrl ? icon : "initials"));
      assert.equal(await tile.getAttribute("title"), name);
      if (iconDataUrl) {
        const img = tile.locator("img.icon");
        assert.equal(await img.getAttribute("src"), ends);
        await p.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
      } else {
        assert.equal(await tile.innerText(), ends);
        assert.equal(await tile.locator("img").count(), 0);
      }
      // Tried best first: store art, the legacy header, the curated icon.
      const chain = [`/art/${steamAppId}.jpg`, `/steam/apps/${steamAppId}/header.jpg`, curated];
      assert.deepEqual(failed.map((url) => new URL(url).pathname).filter((path) => chain.includes(path)), chain);
    }
    await close();
  });

  test("as a new user: the recording popover, a start, one saved clip", async () => {
    const p = page();
    await p.keyboard.press("Control+1");
    const tile = p.getByRole("button", { name: /Open recording controls$/ });
    await tile.first().click();
    const popover = p.getByRole("dialog", { name: "Recording controls" });
    await popover.waitFor();
    await popover.getByRole("heading", { name: "Monitors" }).waitFor();
    const monitorRow = popover.getByRole("list", { name: "Monitors" }).getByRole("button");
    assert.equal(await monitorRow.count(), 1);
    assert.doesNotMatch(await monitorRow.innerText(), /Primary/);

    await popover.getByRole("button", { name: "Start", exact: true }).click();
    await p.getByRole("button", { name: /^Recording .+ ready to clip\. Open recording controls$/ }).waitFor();
    assert.equal(await p.evaluate(() => document.documentElement.classList.contains("torvex-recording")), true);
    assert.match(await p.locator(".rail .tile").innerText(), /REC/);
    assert.equal(await monitorRow.isDisabled(), true, "sources are fixed while recording");

    // Nothing moves while recording, once the rail's fade has ended (on two
    // busy cores, with an instrumented program, that took over 3 s once).
    await p.keyboard.press("Escape");
    await p.mouse.move(VIEWPORT.width - 10, VIEWPORT.height - 10);
    await p.waitForFunction(
      () => document.getAnimations().filter((a) => a.playState === "running").length === 0,
      null,
      { timeout: 10_000 * SCALE },
    );
    // The spinners of the page stop too, but the share spinner keeps turning.
    assert.deepEqual(await spinnerMotion(p), { ring: 0, kept: 1 });
    const shot = await screenshotPixels(p, "shell-recording");
    const tileBox = await box(p.locator(".rail .tile"));
    const red = shot.share(
      { x: Math.ceil(tileBox.x) + 2, y: Math.ceil(tileBox.y) + 2, width: Math.floor(tileBox.width) - 4, height: Math.floor(tileBox.height) - 4 },
      ([r, g, b]) => r > 150 && g < 90 && b < 90,
    );
    assert.ok(red > 0.5, `the REC tile is red (${red})`);
    // No part of the window is left unpainted (the browser's white).
    for (let y = 0; y < shot.height; y += 100) {
      for (let x = 0; x < shot.width; x += 100) {
        const white = shot.share({ x, y, width: 100, height: 100 }, ([r, g, b]) => r > 245 && g > 245 && b > 245);
        assert.ok(white < 0.9, `blank region at ${x},${y}`);
      }
    }

    // The band pill opens the same popover, in the library and in settings.
    for (const key of ["Control+1", "Control+3"]) {
      await p.keyboard.press(key);
      const pill = p.getByRole("button", { name: /^Recording [^,]+\. Open recording controls$/ });
      await pill.click();
      await popover.waitFor();
      assert.equal(await p.getByRole("dialog", { name: "Recording controls" }).count(), 1);
      await p.keyboard.press("Escape");
      await popover.waitFor({ state: "detached" });
    }

    // A double click on "Save clip" saves one clip.
    await tile.first().click();
    const save = popover.getByRole("button", { name: /^Save clip/ });
    await waitFor("a clip to be ready", async () => !(await save.isDisabled()), 15_000);
    await save.dblclick();
    const db = join(home.env.XDG_CONFIG_HOME, APP_ID, "library.db");
    await waitFor("the saved clip", () => existsSync(db) && countClips(db) === "1", 15_000);
    await p.waitForFunction(() => !document.querySelector('[role="dialog"][aria-label="Recording controls"]'));
    assert.equal(countClips(db), "1");
    // The first-clip panel plays it in a picture of the panel's size.
    await p.keyboard.press("Control+1");
    const first = p.getByRole("article", { name: "Your first clip" });
    await first.waitFor();
    await waitFor("the first clip's picture", async () => {
      const [panel, picture] = [await box(first.locator(".media")), await box(first.locator("video"))];
      return picture.width > 0 && near(picture.width, panel.width) && near(picture.height, panel.height);
    });
    await screenshotPixels(p, "first-clip-panel");
    await p.getByRole("button", { name: /^Recording .+ Open recording controls$/ }).first().click();
    await popover.getByRole("button", { name: "Stop", exact: true }).click();
    await p.getByRole("button", { name: /^(Not recording|Waiting for a game)\. Open recording controls$/ }).waitFor();
    await p.keyboard.press("Escape");
  });

  test("as sam@example.com: the account menu, its meter and Escape", async () => {
    const p = page();
    const account = p.getByRole("button", { name: "sam", exact: true });
    await account.click();
    const menu = p.getByRole("menu", { name: "Account" });
    await menu.waitFor();
    const clips = join(home.env.XDG_DATA_HOME, "Torvexd", "clips");
    const [blocks, blockSize] = run("stat", ["-f", "-c", "%b %S", existsSync(clips) ? clips : home.root]).split(" ").map(Number);
    const total = blocks * blockSize;
    const expected =
      total >= 1024 ** 4
        ? `${(total / 1024 ** 4).toFixed(1)} TB`
        : total >= 10 * 1024 ** 3
          ? `${Math.round(total / 1024 ** 3)} GB`
          : `${(total / 1024 ** 3).toFixed(1)} GB`;
    await menu.getByText(new RegExp(` / ${expected.replace(".", "\\.")}$`)).waitFor();
    await p.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    assert.equal(await account.evaluate((el) => el === document.activeElement), true);

    // Typing in search from settings switches to the library.
    await p.keyboard.press("Control+3");
    const search = p.getByRole("searchbox", { name: "Search clips and games" });
    await search.fill("d");
    await p.getByRole("region", { name: "Library view" }).waitFor();

    await p.getByRole("button", { name: "Minimize", exact: true }).click();
    await waitFor("the window hidden", async () => JSON.parse((await program.shellAction("window-state")).text).visible === false);
    await program.shellAction("tray-click");
  });

  test("a failed start shows the mapped sentence; the tile follows the recorder", async () => {
    // A second program whose monitor capture cannot be created.
    const other = makeHome();
    const otherKeyring = await startKeyring(other);
    const failing = await startProgram(other, {
      TORVEX_SIM_WORLD: worldFile(other, { ...WORLD, fail: ["IsSupported"] }),
      TORVEXD_API_URL: cloud.url,
      ...otherKeyring.env,
    });
    try {
      const opened = await openPage(browser, failing, { viewport: VIEWPORT });
      await opened.page.getByRole("region", { name: "Sign-in screen" }).waitFor();
      await signIn(failing, opened.page, "ada@example.com");
      const p = opened.page;
      await p.getByRole("button", { name: /Open recording controls$/ }).first().click();
      const popover = p.getByRole("dialog", { name: "Recording controls" });
      await popover.getByRole("button", { name: "Start", exact: true }).click();
      const alert = popover.getByRole("alert");
      await alert.waitFor();
      assert.equal(
        await alert.innerText(),
        "That capture source is not available anymore. Pick another source and try again.",
      );
      const status = await command(failing, "recording_status");
      assert.equal(status.body.active, false);
      assert.match(await p.locator(".rail .tile").innerText(), /OFF/);
      await opened.close();
    } finally {
      await failing.stop();
      otherKeyring.stop();
      other.remove();
    }
  });

  test("auto-record on a game window that sends no frames: the rail says it could not start, and why", async () => {
    // A second program whose only game window never paints, so its start
    // times out waiting for a first frame.
    const other = makeHome();
    const otherKeyring = await startKeyring(other);
    const game = {
      handle: "0x30010",
      title: "Dota 2",
      class: "SDL_app",
      pid: 4100,
      image: "C:\\Program Files (x86)\\Steam\\steamapps\\common\\dota 2 beta\\game\\bin\\win64\\dota2.exe",
      rect: [0, 0, 1280, 720],
    };
    const failing = await startProgram(other, {
      TORVEX_SIM_WORLD: worldFile(other, { ...WORLD, windows: [game], foreground: game.handle }),
      TORVEXD_API_URL: cloud.url,
      ...sampleGameDrives(other.root),
      ...otherKeyring.env,
    });
    try {
      const answer = await command(failing, "auth_register", { email: "kim@example.com", password: PASSWORD });
      assert.equal(answer.status, 200, JSON.stringify(answer.body));
      // The start may fail before the page is up: it is told once the page is ready.
      const opened = await openSignedIn(browser, failing, { viewport: VIEWPORT });
      const p = opened.page;
      await dismissBackupPrompt(p);
      const tile = p.getByRole("button", { name: /^Couldn’t start recording: Dota 2 — .+\. Open recording controls$/ });
      await tile.waitFor({ timeout: 30_000 * SCALE });
      assert.equal((await command(failing, "recording_status")).body.active, false);
      await p.locator(".rail").hover();
      await waitFor("the open rail", async () => (await p.locator(".rail .tile .title").innerText()) === "Couldn’t start recording");
      await screenshotPixels(p, "rail-start-failed");
      await tile.click();
      const alert = p.getByRole("dialog", { name: "Recording controls" }).getByRole("alert");
      assert.match(await alert.innerText(), /not receiving video frames/);
      await opened.close();
    } finally {
      await failing.stop();
      otherKeyring.stop();
      other.remove();
    }
  });

  // Last: the gate stays shut for the rest of this program's run.
  test("a 426 to the account status shuts the page behind the update screen", async () => {
    // A release to offer, so "Update and restart" reaches the install; its
    // package is missing, so the install itself fails.
    const releases = join(home.root, "releases");
    mkdirSync(releases);
    writeFileSync(join(releases, "latest.json"), JSON.stringify({
      version: "0.9.0",
      url: `${cloud.url}/releases/torvexd-0.9.0.tar.gz`,
      signature: "untrusted comment: none",
    }));
    await cloud.control("releases", { dir: releases });
    await cloud.control("fail", { method: "GET", path: "/v1/me/account", status: 426, body: '{"minimum_version":"0.9.0"}' });
    const status = await command(program, "account_status");
    assert.notEqual(status.status, 200, JSON.stringify(status.body));

    const { page: p, close } = await openPage(browser, program, { harness: true, viewport: VIEWPORT });
    await p.evaluate(() => window.dispatchEvent(new Event("focus")));
    const screen = p.locator(".update-required");
    await screen.getByRole("heading", { name: "Time to update Torvexd" }).waitFor();
    for (const key of [null, "Control+1", "Control+3"]) {
      if (key) await p.keyboard.press(key);
      assert.equal(await p.getByRole("navigation", { name: "Main" }).count(), 0, String(key));
      assert.equal(await screen.getByText("Needs 0.9.0, you have 0.8.0", { exact: true }).count(), 1);
      assert.equal(await screen.getByText(GATE_TEXT, { exact: true }).count(), 1);
      assert.deepEqual(await screen.locator(".content").getByRole("button").allInnerTexts(), ["Update and restart", "Check again"]);
    }
    const markElement = screen.locator(".content [role=img]");
    assert.equal(await markElement.evaluate((el) => el.offsetHeight), 48);
    const mark = await box(markElement);
    const heading = await box(screen.getByRole("heading"));
    assert.ok(mark.y + mark.height <= heading.y && near(mark.x + mark.width / 2, heading.x + heading.width / 2, 1.5));

    const update = screen.getByRole("button", { name: "Update and restart" });
    // One press: whether a second press lands while the first install runs
    // depends on the machine's speed here; the store's tests hold that guard.
    await update.click();
    const installs = () =>
      p.evaluate(() => __torvexHarness.calls.filter((c) => c.service && c.name === "updater.install").length);
    // Done once the install was asked for and the button is back.
    await waitFor("the install to end", async () => (await installs()) > 0 && (await update.isEnabled()));
    assert.equal(await installs(), 1);
    await close();
  });
});

describe("started --minimized", { skip: browserSkipped ?? false }, () => {
  let home, program, browser;
  before(async () => {
    home = makeHome();
    program = await startProgram(home, { TORVEX_SIM_WORLD: worldFile(home) }, ["--minimized"]);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
    home?.remove();
  });

  test("the page stays in low power until the tray click shows the window", async () => {
    const { page, close } = await openPage(browser, program, {
      init: () => {
        window.visibilityChanges = [];
        window.addEventListener("torvex:frontend-visible", (e) => window.visibilityChanges.push(e.detail));
      },
    });
    await page.waitForFunction(() => document.documentElement.classList.contains("torvex-low-power"));
    const changes = await page.evaluate(() => window.visibilityChanges);
    assert.deepEqual(changes.at(-1), { visible: false, reason: "native-initial-window-state" });
    assert.deepEqual(await spinnerMotion(page), { ring: 0, kept: 0 }, "nothing turns while hidden");
    const clicked = await program.shellAction("tray-click");
    assert.equal(clicked.status, 200, clicked.text);
    await page.waitForFunction(() => !document.documentElement.classList.contains("torvex-low-power"));
    assert.deepEqual(await spinnerMotion(page), { ring: 1, kept: 1 }, "shown again");
    await close();
  });
});
