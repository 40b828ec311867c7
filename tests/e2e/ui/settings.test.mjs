// The settings screen in Chromium against the real program signed in at the
// stand-in cloud, driven as a person would: by role and accessible name,
// opened from the rail. The harness page carries the same root plus its
// record of native calls. One program start serves the whole suite.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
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
  screenshotPixels,
  startFakeCloud,
  startKeyring,
  startProgram,
  stopAll,
  waitFor,
} from "./support.mjs";

const VIEWPORT = { width: 1600, height: 900 };
const window = (title, image, i) => ({
  title,
  class: "AppWindow",
  image,
  rect: [100 + i * 20, 100, 900, 700],
});
// A quiet tone, so the calibrated gate lands inside its range: about -50 dBFS.
const MIC_PEAK = 104;
const WORLD = {
  nvidia: true,
  monitors: [{ device: "\\\\.\\DISPLAY1", rect: [0, 0, 1280, 720], mode: { width: 1280, height: 720, hz: 60 } }],
  windows: [
    window("Discord", "C:\\Apps\\Discord.exe", 0),
    window("Mumble", "C:\\Apps\\Mumble.exe", 1),
    window("Torvexd helper", "C:\\Apps\\torvexd.exe", 2),
  ],
  audio: { microphone: { hz: 440, peak: MIC_PEAK } },
};

describe("the settings screen", { skip: browserSkipped ?? false }, () => {
  let home, cloud, keyring, program, browser, view;
  const page = () => view.page;
  const settingsFile = () => join(home.env.XDG_CONFIG_HOME, APP_ID, "settings.json");
  const jq = (filter) => execFileSync("jq", ["-c", filter, settingsFile()], { encoding: "utf8" }).trim();
  const status = () => page().locator(".settings .status");
  const calls = (name) =>
    page().evaluate((n) => __torvexHarness.calls.filter((c) => c.name === n && !c.service), name);
  const radio = (group, name) =>
    page().getByRole("radiogroup", { name: group }).getByRole("radio", { name, exact: true });
  /** Waits for the status line to settle and the file to show `want`. */
  async function stored(filter, want) {
    await status().getByText("Changes save automatically").waitFor();
    await waitFor(`${filter} to be ${want}`, () => jq(filter) === want);
  }

  before(async () => {
    home = makeHome();
    cloud = await startFakeCloud(home.root);
    keyring = await startKeyring(home);
    const world = join(home.root, "world.json");
    writeFileSync(world, JSON.stringify(WORLD));
    program = await startProgram(home, {
      TORVEX_SIM_WORLD: world,
      TORVEXD_API_URL: cloud.url,
      TORVEXD_WEB_URL: cloud.url,
      ...keyring.env,
    });
    browser = await launchBrowser();
    view = await openSettingsSignedIn(browser, program, { email: "sam@example.com", password: "correct-horse-42", viewport: VIEWPORT });
  });
  after(() => stopAll({ browser, program, keyring, cloud, home }));

  test("layout: search, sections in order and the status line at the left, the section at the right", async () => {
    const p = page();
    const search = await p.getByRole("searchbox", { name: "Search settings" }).boundingBox();
    const nav = p.getByRole("navigation", { name: "Settings sections" });
    const names = await nav.getByRole("button").allInnerTexts();
    assert.deepEqual(names.map((n) => n.trim()), ["Video quality", "Audio", "Hotkeys", "Auto-record", "Storage", "Sharing", "Account", "App"]);
    const list = await nav.boundingBox();
    const line = await status().boundingBox();
    const section = await p.getByRole("heading", { name: "Video quality", level: 2 }).boundingBox();
    assert.ok(search.y + search.height <= list.y, "search above the list");
    assert.ok(list.y + list.height <= line.y, "status line under the list");
    // A save the sign-in started may still be on its way.
    await status().getByText("Changes save automatically").waitFor();
    assert.ok(section.x >= list.x + list.width, "the section at the right");
    await screenshotPixels(p, "settings-1600");

    await p.setViewportSize({ width: 1100, height: 900 });
    const overflow = await p.evaluate(() => {
      const column = document.querySelector(".settings .column");
      const el = document.scrollingElement;
      return [el.scrollWidth - innerWidth, el.scrollHeight - innerHeight, column.scrollWidth - column.clientWidth];
    });
    assert.deepEqual(overflow, [0, 0, 0]);
    await screenshotPixels(p, "settings-1100");
    await p.setViewportSize(VIEWPORT);
    assert.deepEqual(view.errors, []);
  });

  test("Ctrl+F, “bitrate”, Enter: the panel opens, the row flashes 1.8 s, its switch has focus", async () => {
    const p = page();
    await p.keyboard.press("Control+f");
    const field = p.getByRole("searchbox", { name: "Search settings" });
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);
    await p.keyboard.type("bitrate");
    await p.getByText("1 setting", { exact: true }).waitFor();
    await p.keyboard.press("Enter");
    await p.locator("#set-bitrate.flash").waitFor();
    const start = Date.now();
    assert.equal(await p.getByRole("button", { name: /More video options/ }).getAttribute("aria-expanded"), "true");
    const focused = await p.evaluate(() => [document.activeElement?.getAttribute("role"), document.activeElement?.getAttribute("aria-label")]);
    assert.deepEqual(focused, ["switch", "Automatic bitrate"]);
    // The upper bound is loose: a busy machine notices the end late.
    await p.locator("#set-bitrate.flash").waitFor({ state: "detached", timeout: 8000 });
    const flashed = Date.now() - start;
    assert.ok(flashed > 1400 && flashed < 6000, `flashed ${flashed} ms`);
    assert.equal(await field.inputValue(), "");
  });

  test("ten bitrate moves save without overlapping calls and end at the last value", async () => {
    const p = page();
    await p.getByRole("switch", { name: "Automatic bitrate" }).click();
    await stored(".recording.bitrateAuto", "false");
    const slider = p.getByRole("slider", { name: "Bitrate" });
    await slider.focus();
    await p.keyboard.press("Home");
    await stored(".recording.bitrateMbps", "5");
    const before = (await calls("save_app_config")).length;
    // A drag: ten input events 12 ms apart (key presses from here take a
    // round trip each, too slow on a busy machine). How long the page took to
    // deliver them is the machine's business, so it is not checked.
    const line = await slider.evaluate(async (el) => {
      for (let i = 1; i <= 10; i++) {
        el.value = String(5 + i);
        el.dispatchEvent(new Event("input", { bubbles: true }));
        if (i < 10) await new Promise((r) => setTimeout(r, 12));
      }
      await new Promise((r) => requestAnimationFrame(r));
      return document.querySelector(".settings .status").textContent.trim();
    });
    assert.equal(line, "Saving…");
    await stored(".recording.bitrateMbps", "15");
    assert.equal(await p.locator("output", { hasText: "15 Mbps" }).count(), 1);
    const saves = (await calls("save_app_config")).slice(before);
    assert.ok(saves.length >= 1);
    for (let i = 1; i < saves.length; i++) {
      assert.ok(saves[i].at >= saves[i - 1].settled, `save ${i} began before save ${i - 1} answered`);
    }
  });

  test("presets: 120 fps makes it Custom, High again restores it; a width of 1921 is stored as 1922", async () => {
    const p = page();
    await radio("Quality", "High").click();
    await radio("Frame rate", "120").click();
    assert.equal(await p.getByRole("radiogroup", { name: "Quality" }).locator('[aria-checked="true"]').count(), 0);
    await p.locator("#set-quality").getByText("Custom", { exact: true }).waitFor();
    await radio("Quality", "High").click();
    await stored("[.recording.width, .recording.height, .recording.targetFps, .recording.bitrateAuto]", "[2560,1440,60,true]");

    await radio("Resolution", "Custom").click();
    const width = p.getByRole("spinbutton", { name: "Width" });
    await width.fill("1921");
    await width.press("Tab");
    assert.equal(await width.inputValue(), "1922");
    await stored(".recording.width", "1922");
    await radio("Resolution", "1080p").click();
    await stored(".recording.width", "1920");
  });

  test("exact clip length: the minute and second fields are one entry, typed as a person types", async () => {
    const p = page();
    const minutes = p.getByRole("spinbutton", { name: "Minutes" });
    const seconds = p.getByRole("spinbutton", { name: "Seconds" });
    // Each case starts at 1:00; the minutes are replaced, the seconds typed
    // after the "0" the field shows, as a click into it leaves the caret.
    for (const [m, typed, kept] of [
      ["0", "45", 45],
      ["0", "7", 15], // held to the shortest length
      ["2", "30", 150],
    ]) {
      await minutes.fill("1");
      await seconds.fill("0");
      await seconds.press("Enter");
      await stored(".recording.clipLengthSeconds", "60");
      await minutes.click();
      await minutes.press("Control+a");
      await p.keyboard.type(m);
      await seconds.click();
      await seconds.press("End");
      await p.keyboard.type(typed);
      await seconds.press("Tab");
      await stored(".recording.clipLengthSeconds", String(kept));
      assert.deepEqual(
        [await minutes.inputValue(), await seconds.inputValue()],
        [String(Math.floor(kept / 60)), String(kept % 60)],
        `${m} min then "${typed}"`,
      );
    }
  });

  async function openAudio() {
    await page().getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Audio" }).click();
    await page().getByRole("heading", { name: "Audio", level: 2 }).waitFor();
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

  test("while recording: the banner follows the frame rate, and a restart applies it", async () => {
    const p = page();
    await radio("Frame rate", "60 fps").click();
    await stored(".recording.targetFps", "60");
    await setRecording(true);
    const banner = p.getByRole("region", { name: "Recording is still using your old settings" });
    await p.waitForFunction(() => __torvexHarness.app.status?.active_config);
    assert.equal(await banner.count(), 0, "no banner right after the start");
    await radio("Frame rate", "120").click();
    await banner.waitFor();
    await radio("Frame rate", "60 fps").click();
    await banner.waitFor({ state: "detached" });
    await radio("Frame rate", "120").click();
    await banner.getByRole("button", { name: "Restart recording" }).click();
    await p.getByText("Recording restarted with your new settings.").waitFor({ timeout: 15_000 });
    const status = await command(program, "recording_status");
    assert.equal(status.body.active, true);
    assert.equal(status.body.active_config.target_fps, 120);
    assert.equal(await banner.count(), 0);
    await setRecording(false);
  });

  test("the rail closes once a destination is chosen, so the settings list under it takes the next click", async () => {
    const p = page();
    const rail = p.getByRole("navigation", { name: "Main" });
    await rail.getByRole("button", { name: "Library" }).click();
    await rail.getByRole("button", { name: "Settings" }).click();
    // Straight from the rail to the list, as a hand would go.
    await p.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Audio" }).click({ timeout: 5_000 });
    await p.getByRole("heading", { name: "Audio", level: 2 }).waitFor();
    await rail.hover();
    await p.waitForFunction(() => document.querySelector(".rail")?.getBoundingClientRect().width > 64);
    await p.mouse.move(VIEWPORT.width - 10, VIEWPORT.height - 10);
  });

  test("audio: modes and tracks, app rows, the add list, and the 16-row limit", async () => {
    const p = page();
    await openAudio();
    // The group's title names the modes; its one row does not repeat it.
    assert.equal(await p.getByText("What gets recorded", { exact: true }).count(), 1);
    await radio("What gets recorded", "Just the game").click();
    await p.getByRole("button", { name: /More audio options/ }).click();
    await radio("Audio tracks", "Separate").click();
    await stored(".recording.audio.track_layout", '"separate"');
    await radio("What gets recorded", "Everything you hear").click();
    await stored(".recording.audio.track_layout", '"mixed"');
    assert.equal(await radio("Audio tracks", "Separate").isDisabled(), true);

    await radio("What gets recorded", "Game and voice chat").click();
    const apps = p.getByRole("list", { name: "Voice chat apps" });
    const discord = p.getByRole("slider", { name: "Discord volume" });
    await discord.focus();
    await p.keyboard.press("Home");
    await stored(".recording.audio.include_process_names | index(\"Discord.exe\")", "null");
    assert.equal(await apps.getByRole("slider", { name: "Discord volume" }).count(), 1, "Discord stays listed");
    for (const builtin of ["Discord", "TeamSpeak 3", "TeamSpeak"]) {
      assert.equal(await p.getByRole("button", { name: `Remove ${builtin}` }).count(), 0, builtin);
    }

    await p.getByRole("button", { name: "Add an app" }).click();
    const offered = p.getByRole("list", { name: "Open apps" });
    await offered.waitFor();
    assert.deepEqual(await offered.getByRole("button").evaluateAll((b) => b.map((x) => x.getAttribute("aria-label"))), ["Mumble"]);
    await offered.getByRole("button", { name: "Mumble" }).click();
    await stored(".recording.audio.app_mix[-1] | [.process_name, .enabled, .volume_percent]", '["Mumble.exe",true,100]');
    assert.equal(await p.getByRole("button", { name: "Remove Mumble" }).count(), 1);

    // Fill the list to the native limit through the store, as sixteen open
    // apps would.
    await p.evaluate(() => {
      const audio = __torvexHarness.app.audioConfig;
      for (let i = audio.app_mix.length; i < 16; i++) {
        audio.app_mix.push({ process_name: `chat${i}.exe`, label: `Chat ${i}`, enabled: true, volume_percent: 100 });
      }
    });
    await p.getByText("That's the most apps one clip can hold. Remove one to add another.").waitFor();
    assert.equal(await p.getByRole("button", { name: "Add an app" }).count(), 0);
    await p.getByRole("button", { name: "Remove Chat 15" }).click();
    await p.getByRole("button", { name: "Add an app" }).waitFor();
    await stored(".recording.audio.app_mix | length", "15");
  });

  test("the mic test: both meters move, it pauses while recording, and calibrates from what it heard", async () => {
    const p = page();
    await openAudio();
    await p.evaluate(() => {
      window.heardLevels = [];
      window.__TORVEX_SHELL__.listen("mic-monitor-level", (e) => window.heardLevels.push(e.payload));
    });
    await p.getByRole("switch", { name: "Record my mic" }).click();
    await p.getByRole("region", { name: "Your next clips will include" })
      .getByText("Your mic · background noise removed", { exact: true }).waitFor();
    const meter = (name) => p.getByRole("meter", { name });
    let values = [];
    try {
      await waitFor("both meters", async () => {
        values = await Promise.all(["Raw mic", /^Recorded/].map((n) => meter(n).getAttribute("aria-valuetext")));
        return values.every((v) => v && v !== "-∞ dB");
      });
    } catch (e) {
      const heard = await p.evaluate(() => window.heardLevels.slice(-3));
      throw new Error(`${e.message}: meters ${JSON.stringify(values)}, heard ${JSON.stringify(heard)}`);
    }
    const before = (await calls("stop_mic_monitor")).length;
    const starts = (await calls("start_mic_monitor")).length;
    assert.ok(starts >= 1);
    await setRecording(true);
    await waitFor("the monitor stopped", async () => (await calls("stop_mic_monitor")).length > before);
    assert.equal(await p.getByRole("button", { name: "Set it for me" }).isDisabled(), true);
    await setRecording(false);
    await waitFor("the monitor started again", async () => (await calls("start_mic_monitor")).length > starts);

    await p.evaluate(() => (window.heardLevels = []));
    await p.getByRole("button", { name: "Set it for me" }).click();
    await p.getByRole("button", { name: "Listening, stay quiet…" }).waitFor();
    await p.getByRole("button", { name: "Set it for me" }).waitFor({ timeout: 6000 });
    const heard = (await p.evaluate(() => window.heardLevels)).map((l) => l.rawDbfs).filter(Number.isFinite);
    assert.ok(heard.length > 0, "levels arrived while calibrating");
    heard.sort((a, b) => a - b);
    const p90 = heard[Math.min(heard.length - 1, Math.floor(heard.length * 0.9))];
    const want = Math.min(-25, Math.max(-55, Math.round(p90 + 12)));
    await stored(".recording.audio.microphone.noise_gate_threshold_dbfs", String(want));
    assert.equal(jq(".recording.audio.microphone.noise_gate_enabled"), "true");
    assert.deepEqual(view.errors, []);
  });
});
