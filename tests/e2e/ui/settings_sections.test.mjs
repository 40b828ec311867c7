// The hotkeys, auto-record, storage, sharing, account and app sections in
// Chromium against the real program signed in at the stand-in cloud, driven
// by role and accessible name. One program start serves the whole suite.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  APP_ID,
  browserSkipped,
  command,
  launchBrowser,
  makeHome,
  openPage,
  openSettingsSignedIn,
  processTable,
  sampleGameDrives,
  screenshotPixels,
  startFakeCloud,
  startKeyring,
  startProgram,
  stopAll,
  waitFor,
  waitForLibrary,
} from "./support.mjs";

const SECTIONS_VIEWPORT = { width: 1600, height: 900 };
const SECTIONS_WORLD = {
  nvidia: true,
  monitors: [{ device: "\\\\.\\DISPLAY1", rect: [0, 0, 1280, 720], mode: { width: 1280, height: 720, hz: 60 } }],
};
const EMAIL = "sam@example.com";
const run = (tool, args) => execFileSync(tool, args, { encoding: "utf8" }).trim();

describe("the settings sections", { skip: browserSkipped ?? false }, () => {
  let home, cloud, keyring, program, browser, view, machine;
  const page = () => view.page;
  const configDir = () => join(home.env.XDG_CONFIG_HOME, APP_ID);
  const jq = (filter) => run("jq", ["-c", filter, join(configDir(), "settings.json")]);
  const status = () => page().locator(".settings .status");
  const nativeCalls = (pattern) =>
    page().evaluate(
      (source) => __torvexHarness.calls.filter((c) => new RegExp(source).test(c.name)).map((c) => c.name),
      pattern.source,
    );
  const opened = async () => JSON.parse((await program.shellAction("opener")).text);
  const countClips = () =>
    run("sqlite3", ["-cmd", ".timeout 5000", join(configDir(), "library.db"), "select count(*) from clips"]);
  const toast = (text) => page().locator(".toast", { hasText: text });

  async function stored(filter, want) {
    await status().getByText("Changes save automatically").waitFor();
    await waitFor(`${filter} to be ${want}`, () => jq(filter) === want);
  }
  async function openSection(name, heading = name) {
    await page().getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name, exact: true }).click();
    await page().getByRole("heading", { name: heading, level: 2 }).waitFor();
  }
  /** The page opened again, as at a new start: back to the settings, the
   * pointer off the rail so it folds away. */
  async function reopenSettings() {
    const p = page();
    await p.reload();
    const rail = await waitForLibrary(p);
    await rail.getByRole("button", { name: "Settings" }).click();
    await p.mouse.move(SECTIONS_VIEWPORT.width - 10, SECTIONS_VIEWPORT.height - 10);
    await p.waitForFunction(() => document.querySelector(".rail")?.getBoundingClientRect().width <= 64);
    await p.getByRole("heading", { name: "Video quality", level: 2 }).waitFor();
  }
  async function setRecording(on) {
    const p = page();
    await p.getByRole("button", { name: /Open recording controls$/ }).first().click();
    const popover = p.getByRole("dialog", { name: "Recording controls" });
    await popover.getByRole("button", { name: on ? "Start" : "Stop", exact: true }).click();
    await waitFor("the recorder", async () => (await command(program, "recording_status")).body.active === on, 15_000);
    await p.keyboard.press("Escape");
    await popover.waitFor({ state: "detached" });
  }

  before(async () => {
    home = makeHome();
    cloud = await startFakeCloud(home.root);
    const releases = join(home.root, "releases");
    mkdirSync(releases);
    // The release host offers the version this build already is.
    writeFileSync(join(releases, "latest.json"), JSON.stringify({ version: "0.8.0", url: `${cloud.url}/releases/none.zip`, signature: "unused: nothing newer to install" }));
    await cloud.control("releases", { dir: releases });
    const pub = join(home.root, "update.pub");
    run("minisign", ["-G", "-W", "-p", pub, "-s", join(home.root, "update.sec")]);
    keyring = await startKeyring(home);
    const world = join(home.root, "world.json");
    writeFileSync(world, JSON.stringify(SECTIONS_WORLD));
    // The machine the helper installs into: the build's bootstrap and
    // collector come from beside the program, a released keyboard is read.
    machine = join(home.root, "machine");
    mkdirSync(join(machine, "Program Files"), { recursive: true, mode: 0o700 });
    writeFileSync(join(machine, "keyboard"), Buffer.alloc(256));
    program = await startProgram(home, {
      ...sampleGameDrives(home.root, { epicPlugin: true }),
      TORVEX_SIM_SYSTEM_DIR: machine,
      TORVEX_SIM_WORLD: world,
      TORVEXD_API_URL: cloud.url,
      TORVEXD_WEB_URL: cloud.url,
      TORVEX_UPDATE_PUBLIC_KEY: readFileSync(pub, "utf8").trim().split("\n").at(-1),
      ...keyring.env,
    });
    browser = await launchBrowser();
    view = await openSettingsSignedIn(browser, program, { email: EMAIL, password: "correct-horse-42", viewport: SECTIONS_VIEWPORT });
  });
  after(() => stopAll({ browser, program, keyring, cloud, home }));

  test("hotkeys: a captured key is stored and saves a clip; clashes keep capturing; owned shortcuts warn", async () => {
    const p = page();
    await openSection("Hotkeys");
    const clipRow = p.locator("#set-hotkey-clip");
    await clipRow.getByRole("button", { name: "Change" }).click();
    await p.keyboard.press("Control+Shift+K");
    await stored(".recording.hotkeyClip", '"Ctrl+Shift+K"');

    await setRecording(true);
    await waitFor("a buffered second", async () => (await command(program, "recording_status")).body.active === true);
    for (const state of ["pressed", "released"]) {
      const sent = await program.shellAction("shortcut", "", JSON.stringify({ accelerator: "Ctrl+Shift+K", state }));
      assert.equal(sent.status, 200, sent.text);
    }
    await waitFor("the saved clip", () => existsSync(join(configDir(), "library.db")) && countClips() === "1", 20_000);
    await setRecording(false);

    await clipRow.getByRole("button", { name: "Change" }).click();
    await p.keyboard.press("Shift+Control+B");
    await clipRow.getByText("Conflict: Already used for Pause or resume recording. Pick a different key.").waitFor();
    assert.equal(await clipRow.getByText("Press keys…").count(), 1, "still capturing");
    await p.keyboard.press("Alt+F10");
    await stored(".recording.hotkeyClip", '"Alt+F10"');
    await clipRow
      .getByText("Heads up: NVIDIA overlay uses Alt+F10 to save a replay. Both will fire when you press it.")
      .waitFor();
    assert.equal(countClips(), "1");
  });

  test("helper card: opening it only reads the status; approved, it installs and turns on; the collector's exit shows", async () => {
    const p = page();
    await p.getByRole("button", { name: /Hotkeys don't work in a game\?/ }).click();
    const row = p.locator("#set-admin-helper");
    await row.getByRole("button", { name: "Turn on" }).waitFor();
    await waitFor("the status read", async () => (await nativeCalls(/^input_host_status$/)).length > 0);
    // Nothing is installed on this machine: the read answers so, without an error.
    await row.getByRole("status").getByText("Off. The helper isn't installed").waitFor();
    assert.equal(await row.getByRole("alert").count(), 0);
    assert.equal(await row.getByRole("button", { name: "Turn on" }).isDisabled(), false);
    assert.deepEqual(await nativeCalls(/^(install_input_host|set_input_host_enabled)$/), []);

    const approve = () => program.shellAction("uac-prompt", "", JSON.stringify({ answer: "approve" }));
    await approve();
    await row.getByRole("button", { name: "Install helper" }).click();
    await toast("Helper updated. Turn it on to use hotkeys in admin games.").waitFor();
    await row.getByRole("status").getByText("Off", { exact: true }).waitFor();
    await approve();
    await row.getByRole("button", { name: "Turn on" }).click();
    await toast("Hotkeys now work in admin games.").waitFor();
    await row.getByRole("status").getByText("On and working").waitFor();

    const protectedCollector = join(machine, "Program Files", "Torvexd", "torvex-input-host.exe");
    const collector = processTable().find((p) => p.exe === protectedCollector && p.state !== "Z");
    assert.ok(collector, "the collector runs");
    process.kill(collector.pid, "SIGKILL");
    // The native status event brings it, with no click or focus.
    await row.getByRole("status").getByText("On, but not running right now").waitFor();
    await row.getByRole("button", { name: "Try again" }).waitFor();
  });

  test("auto-record: the sample libraries, tools under “Other apps”; “Add a game” and “Remove”", async () => {
    const p = page();
    await openSection("Auto-record");
    const games = p.getByRole("list", { name: "Games" });
    await games.getByRole("listitem", { name: "Dota 2" }).waitFor();
    assert.equal(await games.getByRole("listitem", { name: "Harbor Lights" }).count(), 0);
    await p.getByRole("button", { name: /^Other apps \(1\)/ }).click();
    await p.getByRole("list", { name: "Other apps" }).getByRole("listitem", { name: "Harbor Lights" }).waitFor();
    const exe = join(home.root, "Arena Blaster.exe");
    writeFileSync(exe, "MZ");
    await program.shellAction("dialog-answer", "", JSON.stringify({ path: exe }));
    await p.getByRole("button", { name: "Add a game" }).click();
    const entry = p.getByRole("list", { name: "Games" }).getByRole("listitem", { name: "Arena Blaster" });
    await entry.getByText("Added by you").waitFor();
    await waitFor("the custom game stored", () => jq(".customGames | length") === "1");
    await entry.getByRole("button", { name: "Remove Arena Blaster" }).click();
    await entry.waitFor({ state: "detached" });
    await waitFor("the custom game gone", () => jq(".customGames | length") === "0");

    // A program that is not there: the refusal shows here, not later in the recording controls.
    await program.shellAction("dialog-answer", "", JSON.stringify({ path: join(home.root, "Gone.exe") }));
    await p.getByRole("button", { name: "Add a game" }).click();
    const refused = p.locator('p.add-error[role="alert"]');
    await refused.waitFor();
    assert.notEqual((await refused.innerText()).trim(), "");
    assert.equal(await p.evaluate(() => __torvexHarness.app.backendError), null);
    await screenshotPixels(p, "settings-add-game-refused");
  });

  test("storage: the limit is held, a new default offers the move, the built-in folder stays", async () => {
    const p = page();
    await openSection("Storage");
    const limit = p.getByRole("spinbutton", { name: "Storage limit in GB" });
    for (const [typed, held] of [["5", "10"], ["12345", "10000"]]) {
      await limit.fill(typed);
      await limit.press("Tab");
      assert.equal(await limit.inputValue(), held);
      await stored(".general.localCapGb", held);
    }
    await limit.fill("250");
    await limit.press("Tab");
    await stored(".general.localCapGb", "250");

    const second = join(home.root, "Second drive");
    mkdirSync(second);
    await program.shellAction("dialog-answer", "", JSON.stringify({ path: second }));
    await p.getByRole("button", { name: "Add folder" }).click();
    // The click only starts the add: its answer comes when the folder is checked.
    const locations = await waitFor("the added folder", async () => {
      const listed = (await command(program, "list_storage_locations")).body;
      return listed.length === 2 && listed;
    });
    const builtIn = locations.find((l) => l.isDefault);
    const added = locations.find((l) => !l.isDefault);
    await toast(`Added ${added.label}. Make it the default to save new clips there.`).waitFor();
    const builtInGroup = p.getByRole("group", { name: builtIn.label, exact: true });
    const addedGroup = p.getByRole("group", { name: added.label, exact: true });
    assert.equal(await builtInGroup.getByRole("button", { name: "Stop using" }).count(), 0);
    assert.equal(await addedGroup.getByRole("button", { name: "Stop using" }).count(), 1);

    // Layout sanity: the drive bar follows the location's byte counts.
    const bar = await builtInGroup.locator(".drive").evaluate((el) => [...el.children].map((c) => c.getBoundingClientRect().width));
    const whole = bar.reduce((a, b) => a + b, 0);
    const otherShare = (builtIn.totalBytes - builtIn.freeBytes - builtIn.usedBytes) / builtIn.totalBytes;
    assert.ok(Math.abs(bar[0] / whole - otherShare) < 0.02, `other files ${bar[0] / whole} vs ${otherShare}`);
    assert.ok(bar[1] / whole >= 0.015 - 1e-3, "our clips at least 1.5 %");
    await screenshotPixels(p, "settings-storage");

    await addedGroup.getByRole("button", { name: "Make default" }).click();
    const offer = toast(`New clips now save to ${added.label}. Move your 1 existing clip there too?`);
    await offer.waitFor();
    await offer.getByRole("button", { name: "Move them" }).click();
    await waitFor("the clip in the new folder", () => readdirSync(second, { recursive: true }).some((f) => String(f).endsWith(".mp4")), 20_000);
    await addedGroup.getByText("Default").first().waitFor();
  });

  test("storage: a default folder on a drive that is gone shows the banner and disables its buttons", async () => {
    const p = page();
    const file = join(configDir(), "storage-locations.json");
    const saved = readFileSync(file, "utf8");
    const registry = JSON.parse(saved);
    const active = registry.locations.find((l) => l.id === registry.activeId);
    assert.ok(active, saved);
    // A drive letter names no folder here: the folder and every parent are gone.
    active.path = "F:\\Clips";
    writeFileSync(file, JSON.stringify(registry));
    try {
      await reopenSettings();
      await openSection("Storage");
      const banner = p.getByRole("alert").filter({ hasText: `${active.label} isn't connected` });
      await banner
        .getByText(
          "Plug the drive back in to play its clips. Nothing was deleted. New clips can't save until it's back or you pick another default below.",
        )
        .waitFor();
      const gone = p.getByRole("group", { name: active.label, exact: true });
      assert.equal(await gone.getByRole("button", { name: "Open folder" }).isDisabled(), true);
      assert.equal(await gone.getByText("Not connected").count(), 1);
    } finally {
      writeFileSync(file, saved);
    }
    await reopenSettings();
  });

  test("sharing: turning the watermark off hides colour and corner; on again keeps them", async () => {
    const p = page();
    await openSection("Sharing");
    const corner = p.getByRole("radiogroup", { name: "Watermark corner" });
    await corner.getByRole("radio", { name: "Top right" }).focus();
    await p.keyboard.press("ArrowDown");
    await stored(".watermark.position", '"bottom_right"');
    await p.keyboard.press("ArrowLeft");
    await stored(".watermark.position", '"bottom_left"');
    await p.getByRole("radiogroup", { name: "Watermark color" }).getByRole("radio", { name: "White" }).click();
    const sw = p.getByRole("switch", { name: "Torvexd watermark" });
    await sw.click();
    await stored(".watermark.enabled", "false");
    assert.equal(await corner.count(), 0);
    assert.equal(await p.getByRole("radiogroup", { name: "Watermark color" }).count(), 0);
    await sw.click();
    await stored(".watermark.enabled", "true");
    assert.equal(await corner.getByRole("radio", { name: "Bottom left" }).getAttribute("aria-checked"), "true");
    assert.equal(
      await p.getByRole("radiogroup", { name: "Watermark color" }).getByRole("radio", { name: "White" }).getAttribute("aria-checked"),
      "true",
    );
    assert.equal(await p.evaluate(() => localStorage.getItem("torvexd.watermarkInk")), "white");
  });

  test("account: the backup link, the delete rule, a scheduled deletion, sync switches and linking Discord", async () => {
    const p = page();
    await p.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "sam" }).click();
    await p.getByRole("menu", { name: "Account" }).locator(".cloud-open").click();
    await p.locator("#set-backup.flash").waitFor();
    await p.getByRole("heading", { name: "Account", level: 2 }).waitFor();
    await p.mouse.move(SECTIONS_VIEWPORT.width - 10, SECTIONS_VIEWPORT.height - 10);

    const field = p.getByRole("textbox", { name: `Type ${EMAIL} to confirm` });
    const remove = p.getByRole("button", { name: "Delete my account" });
    await field.fill("Sam@example.com");
    assert.equal(await remove.isDisabled(), true);
    await field.fill(`${EMAIL} `);
    // The account's status load keeps the form busy for a moment after it opens.
    await waitFor("the delete button to enable", async () => !(await remove.isDisabled()));
    await remove.click();
    await p.getByText(/^Deletion scheduled for .+\.$/).waitFor();
    await p.getByRole("button", { name: "Keep my account" }).click();
    await field.waitFor();
    assert.equal(await field.inputValue(), "");

    for (const [name, key] of [
      ["Back up new clips automatically", "automaticSync"],
      ["Upload while a game is open", "syncWhileGameRunning"],
      ["Upload while recording", "syncWhileRecording"],
    ]) {
      await p.getByRole("switch", { name }).click();
      await stored(`.cloud.${key}`, "true");
    }

    const before = (await opened()).length;
    await p.getByRole("button", { name: "Connect Discord" }).click();
    await p.getByText("Finish connecting Discord in your browser.").waitFor();
    const sent = await waitFor("the browser address", async () => {
      const list = await opened();
      return list.length > before ? list.at(-1) : null;
    });
    assert.equal(sent.kind, "open");
    assert.ok(sent.target.startsWith(cloud.url), sent.target);
  });

  test("app: autostart is read first, the version badge, “Check for updates” and “Join the Discord”", async () => {
    const p = page();
    await openSection("App");
    const sw = p.getByRole("switch", { name: "Open Torvexd when Windows starts" });
    await waitFor("autostart seeded", async () => !(await sw.isDisabled()));
    await sw.click();
    await waitFor("autostart written", async () =>
      (await p.evaluate(() => __torvexHarness.calls.filter((c) => c.service).map((c) => c.name))).some((n) =>
        /^autostart\.(enable|disable)$/.test(n),
      ),
    );
    const autostartCalls = await p.evaluate(() =>
      __torvexHarness.calls.filter((c) => c.service && c.name.startsWith("autostart.")).map((c) => c.name),
    );
    assert.equal(autostartCalls[0], "autostart.is_enabled");
    await p.locator("#set-updates").getByText("v0.8.0", { exact: true }).waitFor();
    await p.getByRole("button", { name: "Check for updates" }).click();
    await toast("You're on the latest version of Torvexd.").waitFor();
    const before = (await opened()).length;
    await p.getByRole("button", { name: "Join the Discord" }).click();
    await waitFor("the invite opened", async () => (await opened()).length > before);
    assert.equal((await opened()).at(-1).kind, "open");
    await screenshotPixels(p, "settings-app");
    assert.deepEqual(view.errors, []);
  });

  test("no section runs wider than its column at 1100 px", async () => {
    const p = page();
    await p.setViewportSize({ width: 1100, height: 900 });
    try {
      for (const [name, heading] of [
        ["Hotkeys"],
        ["Auto-record"],
        ["Storage"],
        ["Sharing"],
        ["Account"],
        ["App"],
      ].map(([n, h]) => [n, h ?? n])) {
        await openSection(name, heading);
        const overflow = await p.evaluate(() => {
          const column = document.querySelector(".settings .column");
          return [document.scrollingElement.scrollWidth - innerWidth, column.scrollWidth - column.clientWidth];
        });
        assert.deepEqual(overflow, [0, 0], name);
      }
    } finally {
      await p.setViewportSize(SECTIONS_VIEWPORT);
    }
  });

  test("development layouts: title-bar tabs, breadcrumb with the storage footer, the clip strip", async () => {
    const height = (locator) => locator.evaluate((el) => el.getBoundingClientRect().height);
    const a = await openPage(browser, program, { query: "?layout=a", viewport: SECTIONS_VIEWPORT });
    try {
      const tabs = a.page.getByRole("navigation", { name: "Main" });
      await tabs.waitFor();
      assert.equal(await height(a.page.locator(".dev-strip-a")), 52);
      assert.equal(await tabs.getByRole("button", { name: "Library" }).getAttribute("title"), "Library (Ctrl+1)");
      assert.equal(await tabs.getByRole("button", { name: "Settings" }).getAttribute("title"), "Settings (Ctrl+3)");
      await screenshotPixels(a.page, "layout-a");
      assert.deepEqual(a.errors, []);
    } finally {
      await a.close();
    }

    const c = await openPage(browser, program, { query: "?layout=c", viewport: SECTIONS_VIEWPORT });
    try {
      const crumbs = c.page.getByRole("navigation", { name: "Breadcrumb" });
      await crumbs.waitFor();
      await c.page.keyboard.press("Control+3");
      await crumbs.getByText("Settings", { exact: true }).waitFor();
      const footer = c.page.locator(".dev-footer-c");
      assert.equal(await height(footer), 44);
      assert.match(await footer.innerText(), /^\d+(\.\d)? (MB|GB) of 250 GB on this PC$/);
      await screenshotPixels(c.page, "layout-c");
      assert.deepEqual(c.errors, []);
    } finally {
      await c.close();
    }

    const d = await openPage(browser, program, { harness: true, query: "?clipview=d", viewport: SECTIONS_VIEWPORT });
    try {
      // Fourteen copies of the saved clip make the strip longer than the window.
      const last = await d.page.evaluate(() => {
        const app = __torvexHarness.app;
        const base = app.clipList[0];
        app.clipList = Array.from({ length: 14 }, (_, i) => ({ ...base, id: `${base.id}-${i}`, title: `Clip ${i}` }));
        const ids = app.clips.map((clip) => clip.id);
        app.openClip(ids.at(-1));
        return ids.at(-1);
      });
      const strip = d.page.getByRole("list", { name: "Other clips" });
      await strip.waitFor();
      assert.equal(await strip.getByRole("listitem").count(), 14);
      const inView = (id) =>
        d.page.evaluate((clipId) => {
          const box = document.querySelector(".dev-strip").getBoundingClientRect();
          const thumb = document.querySelector(`[data-clip="${clipId}"]`).getBoundingClientRect();
          return thumb.left >= box.left - 1 && thumb.right <= box.right + 1;
        }, id);
      await waitFor("the last clip in view", () => inView(last));
      const overflow = await strip.evaluate((el) => el.scrollWidth > el.clientWidth);
      assert.ok(overflow, "the strip scrolls");
      await d.page.getByRole("button", { name: "Previous clip" }).click();
      await d.page.getByRole("button", { name: "More actions" }).waitFor();
      await screenshotPixels(d.page, "clipview-d");
      assert.deepEqual(d.errors, []);
    } finally {
      await d.close();
    }
  });
});
