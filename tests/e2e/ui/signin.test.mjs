// The sign-in and reconnect screens, the backup prompt and Storage Sense in
// Chromium against the real program and the stand-in cloud service, driven
// as a new user would: by role and accessible name. The harness page carries
// the same root and keeps a record of the native calls.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  APP_ID,
  browserSkipped,
  command,
  launchBrowser,
  makeHome,
  openPage,
  sampleGameDrives,
  screenshotPixels,
  startFakeCloud,
  startKeyring,
  startProgram,
  startSecondInstance,
  stopAll,
  waitFor,
  waitForLibrary,
} from "./support.mjs";

const VIEWPORT = { width: 1600, height: 900 };
const PASSWORD = "twelve-chars";
const SCALE = Number(process.env.TORVEX_TEST_TIME_SCALE) || 1;
// Small and at 30 Hz: the backup re-encodes the recorded clip, which on two
// busy cores took most of a minute at 720p60.
const monitor = { device: "\\\\.\\DISPLAY1", rect: [0, 0, 640, 360], mode: { width: 640, height: 360, hz: 30 } };

const run = (tool, args) => execFileSync(tool, args, { encoding: "utf8" }).trim();
const box = (locator) => locator.boundingBox();
const near = (a, b, slack = 2) => Math.abs(a - b) <= slack;

function worldFile(home) {
  const file = join(home.root, "world.json");
  writeFileSync(file, JSON.stringify({ nvidia: true, monitors: [monitor] }));
  return file;
}

const configDir = (home) => join(home.env.XDG_CONFIG_HOME, APP_ID);
const settingsFile = (home) => join(configDir(home), "settings.json");
/** A settings value; null while the file is not written yet. */
const jq = (home, filter) => {
  try {
    return run("jq", ["-c", filter, settingsFile(home)]);
  } catch {
    return null;
  }
};

/** The harness page's record of one native command's arguments. */
const callsOf = (page, name) =>
  page.evaluate((n) => __torvexHarness.calls.filter((c) => c.name === n).map((c) => c.args), name);
const loggedLines = (page) =>
  page.evaluate(() =>
    __torvexHarness.calls.filter((c) => c.name === "log_frontend").map((c) => JSON.stringify(c.args)),
  );

async function openHarnessPage(browser, program) {
  const opened = await openPage(browser, program, { harness: true, viewport: VIEWPORT });
  await opened.page.getByRole("region", { name: /^(Sign-in screen|Reconnect screen)$/ }).or(
    opened.page.getByRole("navigation", { name: "Main" }),
  ).first().waitFor();
  return opened;
}


/** Everything the program and the page wrote to the log folder. */
function logText(home) {
  const dir = join(home.env.XDG_DATA_HOME, APP_ID, "logs");
  if (!existsSync(dir)) return "";
  return readdirSync(dir)
    .map((f) => readFileSync(join(dir, f), "utf8"))
    .join("\n");
}

describe("signing up and in, as a new user", { skip: browserSkipped ?? false }, () => {
  let home, cloud, keyring, program, browser, view;
  const outputs = [];
  const tickets = [];
  const page = () => view.page;
  const env = () => ({ TORVEX_SIM_WORLD: worldFile(home), TORVEXD_API_URL: cloud.url, ...keyring.env });

  before(async () => {
    home = makeHome();
    cloud = await startFakeCloud(home.root);
    keyring = await startKeyring(home);
    program = await startProgram(home, env());
    browser = await launchBrowser();
    view = await openHarnessPage(browser, program);
  });
  after(() => stopAll({ view, browser, program, keyring, cloud, home }));

  const mint = async (provider, email) => {
    const minted = await cloud.control("ticket", email ? { provider, email } : { provider });
    tickets.push(minted.ticket);
    return minted;
  };
  const signOut = async () => {
    await page().evaluate(() => __torvexHarness.app.signOut());
    await page().getByRole("region", { name: "Sign-in screen" }).waitFor();
  };
  const library = () => waitForLibrary(page());
  // How many of a provider's authorisation addresses the opener was handed.
  const opensOf = async (provider) =>
    JSON.parse((await program.shellAction("opener")).text).filter((o) =>
      o.target.startsWith(`${cloud.url}/__fake/cloud/browser/${provider}`),
    ).length;
  // The screen can show before the program has begun the flow and handed its
  // address to the opener.
  const flowOpened = (provider, before) =>
    waitFor("the authorisation address at the opener", async () => (await opensOf(provider)) > before, 30_000 * SCALE);

  test("layout: the band without the lockup, the lockup, then Discord, Steam and e-mail", async () => {
    const screen = page().getByRole("region", { name: "Sign-in screen" });
    const band = await box(screen.locator("header.window-chrome"));
    assert.deepEqual([band.y, band.height], [0, 44]);
    assert.equal(await screen.locator("header.window-chrome").getByRole("img").count(), 0);
    const lockup = await box(screen.getByRole("img", { name: "Torvexd" }));
    const [discord, steam, email] = await Promise.all(
      ["Continue with Discord", "Continue with Steam", "Continue with email"].map((name) =>
        box(screen.getByRole("button", { name })),
      ),
    );
    assert.ok(lockup.y > 44, "the lockup is below the band");
    assert.ok(lockup.y + lockup.height < discord.y && discord.y < steam.y && steam.y < email.y, "in order");
    for (const b of [lockup, discord, steam, email]) assert.ok(near(b.x + b.width / 2, VIEWPORT.width / 2), "centred");
    const shot = await screenshotPixels(page(), "sign-in");
    // Discord's own blue fills its button.
    const blue = shot.share(
      { x: Math.round(discord.x + 4), y: Math.round(discord.y + 4), width: 20, height: 8 },
      ([r, g, b]) => b > 200 && r < 120,
    );
    assert.ok(blue > 0.9, `Discord's colour: ${blue}`);
  });

  test("sign-up: 11 characters stay here, 12 create the account, lower-cased", async () => {
    const p = page();
    await p.getByRole("button", { name: "Continue with email" }).click();
    await p.getByLabel("Email").fill("New.User@Example.com ");
    await p.getByLabel("Password", { exact: true }).fill("a".repeat(11));
    await p.getByText("At least 12 characters (11 of 12)").waitFor();
    await p.getByRole("button", { name: "Create account" }).click();
    await p.locator(".rule.failed").waitFor();
    assert.deepEqual(await callsOf(p, "auth_register"), []);
    await p.getByLabel("Password", { exact: true }).fill(PASSWORD);
    await p.getByRole("button", { name: "Create account" }).click();
    await library();
    assert.deepEqual(await callsOf(p, "auth_register"), [{ email: "new.user@example.com", password: PASSWORD }]);
    assert.equal(await p.evaluate(() => __torvexHarness.app.user.email), "new.user@example.com");
  });

  test("backup prompt: centred over the dimmed page; Not now keeps backup off for good", async () => {
    const p = page();
    const dialog = p.getByRole("dialog", { name: "Back up your clips?" });
    await dialog.waitFor();
    const d = await box(dialog);
    assert.ok(near(d.x + d.width / 2, VIEWPORT.width / 2) && near(d.y + d.height / 2, VIEWPORT.height / 2), "centred");
    const shot = await screenshotPixels(p, "backup-prompt");
    // The page around the dialog is dimmed: the rail's corner is near black.
    const [r, g, b] = shot.at(8, VIEWPORT.height - 8);
    assert.ok(r + g + b < 60, `dimmed: ${[r, g, b]}`);
    assert.equal(await dialog.getByRole("switch", { name: /Automatic backup/ }).isChecked(), true);
    await dialog.getByRole("button", { name: "Not now" }).click();
    await waitFor("the saved choice", () => jq(home, ".cloud.backupOnboardingCompleted") === "true");
    assert.equal(jq(home, ".cloud.automaticSync"), "false");
    await p.reload();
    await library();
    await p.waitForFunction(() => __torvexHarness.app.backendReady && __torvexHarness.app.libraryLoaded);
    assert.equal(await p.getByRole("dialog").count(), 0);
  });

  test("a new account: Getting started, Record ticks Record, the clip key fills the hero, Not now", async () => {
    const p = page();
    const setup = p.locator('[data-slot="First-run setup"]');
    await p.getByRole("group", { name: "Getting started: 0 of 3 done" }).waitFor();
    // The entrance moves the columns; measure where they settle.
    await setup.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)));
    const [left, right] = await Promise.all([0, 1].map((i) => box(setup.locator(".column").nth(i))));
    assert.ok(near(left.y, right.y) && left.x + left.width <= right.x, "the columns side by side");
    await setup.getByRole("button", { name: /^Record / }).first().click();
    await p.getByRole("group", { name: "Getting started: 1 of 3 done" }).waitFor();
    const flags = () =>
      p.evaluate(() => JSON.parse(localStorage.getItem(`torvexd.activation.${__torvexHarness.app.user.id}`) ?? "{}"));
    assert.equal((await flags()).recorded, true);
    await waitFor("a buffered second", async () => (await command(program, "recording_status")).body.active === true);
    const key = await p.evaluate(() => __torvexHarness.app.settings.hotkeyClip);
    for (const state of ["pressed", "released"]) {
      const sent = await program.shellAction("shortcut", "", JSON.stringify({ accelerator: key, state }));
      assert.equal(sent.status, 200, sent.text);
    }
    const panel = p.getByRole("article", { name: "Your first clip" });
    await panel.waitFor({ timeout: 20_000 });
    assert.equal(await p.getByRole("article", { name: "Latest clip" }).count(), 0);
    await p.evaluate(() => __torvexHarness.app.stopRecording());
    await panel.getByRole("button", { name: "Not now" }).click();
    await p.getByRole("article", { name: "Latest clip" }).waitFor();
    assert.equal(await panel.count(), 0);
    assert.equal((await flags()).dismissed, true);
  });

  test("a wrong sign-in password shows the service's text and keeps the e-mail", async () => {
    await signOut();
    const p = page();
    await p.getByRole("button", { name: "Continue with email" }).click();
    await p.getByRole("button", { name: "Sign in", exact: true }).click();
    await p.getByRole("heading", { name: "Sign in to Torvexd" }).waitFor();
    await p.getByLabel("Email").fill("new.user@example.com");
    await p.getByLabel("Password", { exact: true }).fill("not-the-password");
    await p.getByRole("button", { name: "Sign in", exact: true }).click();
    await p.getByRole("alert").getByText("Incorrect email or password.").waitFor();
    assert.equal(await p.getByLabel("Email").inputValue(), "new.user@example.com");
  });

  test("Discord in the browser: the second start's link is exchanged once", async () => {
    const p = page();
    await p.reload();
    const before = await opensOf("discord");
    await p.getByRole("button", { name: "Continue with Discord" }).click();
    await p.getByRole("heading", { name: "Finish in your browser" }).waitFor();
    await p.getByText("Waiting for Discord").waitFor();
    await flowOpened("discord", before);
    const minted = await mint("discord", "disco@example.com");
    assert.equal(await startSecondInstance(home, [minted.link], env()), 0);
    await library();
    assert.deepEqual(await callsOf(p, "auth_oauth_exchange"), [{ ticket: minted.ticket, email: null }]);
    // Another account, its own flags: the first clip is not dismissed for it.
    await p.getByRole("article", { name: "Your first clip" }).waitFor();
  });

  test("after Cancel the same kind of link reaches no exchange", async () => {
    await signOut();
    const p = page();
    await p.getByRole("button", { name: "Continue with Discord" }).click();
    await p.getByRole("button", { name: "Cancel" }).click();
    await p.getByRole("button", { name: "Continue with Steam" }).waitFor();
    const before = (await callsOf(p, "auth_oauth_exchange")).length;
    const minted = await mint("discord", "late@example.com");
    assert.equal(await startSecondInstance(home, [minted.link], env()), 0);
    await waitFor("the page's warning", async () =>
      (await loggedLines(p)).some((l) => l.includes("ignored a provider callback")),
    );
    assert.equal((await callsOf(p, "auth_oauth_exchange")).length, before);
    assert.equal(await p.getByRole("region", { name: "Sign-in screen" }).isVisible(), true);
  });

  test("Steam without an e-mail: One more thing, then the same ticket again", async () => {
    const p = page();
    await p.reload();
    const before = await opensOf("steam");
    await p.getByRole("button", { name: "Continue with Steam" }).click();
    await p.getByText("Waiting for Steam").waitFor();
    await flowOpened("steam", before);
    const minted = await mint("steam");
    assert.equal(await startSecondInstance(home, [minted.link], env()), 0);
    await p.getByRole("heading", { name: "One more thing" }).waitFor();
    await p.getByText("Steam doesn't share an email address.", { exact: false }).waitFor();
    await p.getByLabel("Email").fill("Steam.Player@Example.com");
    await p.getByRole("button", { name: "Finish signing in" }).click();
    await library();
    assert.deepEqual(await callsOf(p, "auth_oauth_exchange"), [
      { ticket: minted.ticket, email: null },
      { ticket: minted.ticket, email: "steam.player@example.com" },
    ]);
  });

  test("a flow started, the program stopped and started with its link: exchanged once", async () => {
    await signOut();
    const before = await opensOf("discord");
    await page().getByRole("button", { name: "Continue with Discord" }).click();
    await page().getByText("Waiting for Discord").waitFor();
    // Stopped only once the program has the flow: the link's state must match it.
    await flowOpened("discord", before);
    const minted = await mint("discord", "cold@example.com");
    await view.close();
    outputs.push(program.output());
    await program.stop();
    program = await startProgram(home, env(), [minted.link]);
    view = await openHarnessPage(browser, program);
    await library();
    assert.deepEqual(await callsOf(page(), "auth_oauth_exchange"), [{ ticket: minted.ticket, email: null }]);
    assert.equal(await page().evaluate(() => __torvexHarness.app.user.email), "cold@example.com");
  });

  test("a share link from a render through the bridge, then the store's unshare clears it", async () => {
    const id = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4e01";
    const render = join(home.root, "share-render.mp4");
    run("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "1",
      "-c:v", "libx264", "-preset", "ultrafast", render]);
    const now = new Date().toISOString();
    run("sqlite3", ["-cmd", ".timeout 5000", join(configDir(home), "library.db"),
      `INSERT INTO clips (id, title, source_name, duration_seconds, size_bytes, width, height, fps, codec,
        container, created_at, updated_at, starred, tags, local_path, cloud_state, view_count)
       VALUES ('${id}', 'Shared one', 'Game', 1, 1, 640, 360, 30, 'h264', 'mp4', '${now}', '${now}', 0,
        '[]', '${render}', 'none', 0)`]);
    await page().evaluate(() => __torvexHarness.app.hydrateLibrary());
    const bytes = [...readFileSync(render)];
    const record = await page().evaluate(async ([clip, body]) => {
      const b = await __torvexHarness.backend.getRecordingBackend();
      return b.shareClipRendered(clip, new Uint8Array(body), 640, 360, 30);
    }, [id, bytes]);
    assert.match(record.share_url, /^http.*\/c\/sh_[0-9a-f]+$/);
    const after = await page().evaluate(async (clip) => {
      await __torvexHarness.app.unshareClip(clip);
      return __torvexHarness.app.clips.find((c) => c.id === clip)?.shareUrl;
    }, id);
    assert.equal(after, null);
  });

  test("open_external_url launches a Steam game id and refuses every other custom address", async () => {
    assert.equal((await command(program, "open_external_url", { url: "steam://rungameid/570" })).status, 200);
    const opened = JSON.parse((await program.shellAction("opener")).text);
    assert.equal(opened.at(-1).target, "steam://rungameid/570");
    for (const url of ["steam://rungameid/570x", "steam://install/570"]) {
      assert.deepEqual(await command(program, "open_external_url", { url }), {
        status: 400,
        body: `refusing to open non-http(s) url: ${url}`,
      });
    }
  });

  test("a clip's backup: its job in the page reaches the total, then the clip shows backed up", async () => {
    const p = page();
    const [clip] = (await command(program, "list_clips")).body;
    assert.ok(clip, "the first clip is in the library");
    // Every completion waits for the reset below, so the page can see the job
    // at its total: on a slow machine the program's deadline can pass first,
    // and its retry must wait too.
    const fake = (path, body) => fetch(`${cloud.url}/__fake/${path}`, { method: "POST", body: JSON.stringify(body) });
    const held = await fake("script", {
      method: "POST",
      path: "/v1/uploads/*",
      sticky: true,
      answers: [{ hold: true, then_handler: true }],
    });
    assert.equal(held.status, 200, await held.text());
    assert.equal((await command(program, "cloud_sync_enqueue_clip", { id: clip.id })).status, 200);
    // The upload re-encodes the clip first: minutes on a busy machine, more
    // for an instrumented program.
    const backupWait = 120_000 * (Number(process.env.TORVEX_TEST_TIME_SCALE) || 1);
    const stood = async (e) => {
      const status = (await command(program, "cloud_sync_status")).body;
      const job = await p.evaluate((id) => __torvexHarness.app.cloudSyncJob(id), clip.id);
      throw new Error(`${e.message}\nthe page's job: ${JSON.stringify(job)}\nthe queue: ${JSON.stringify(status)}`);
    };
    await p
      .waitForFunction(
        (id) => {
          const job = __torvexHarness.app.cloudSyncJob(id);
          return job !== null && job.bytesTotal > 0 && job.bytesUploaded === job.bytesTotal;
        },
        clip.id,
        { timeout: backupWait },
      )
      .catch(stood);
    assert.equal(await p.evaluate((id) => __torvexHarness.app.clipList.find((c) => c.id === id).cloudSaved, clip.id), false);
    // The page can see the total before the completion reaches the fake:
    // it is let through once it is there, held.
    const completionHeld = async () =>
      (await (await fetch(`${cloud.url}/__fake/log`)).text())
        .split("\n")
        .filter((line) => line.length > 0)
        .map((line) => JSON.parse(line))
        .some((r) => r.method === "POST" && /^\/v1\/uploads\/[^/]+\/complete$/.test(r.path));
    await waitFor("the completion held at the fake", completionHeld, 15_000 * SCALE);
    // The script goes and every held completion is let through.
    assert.equal((await fake("reset", {})).status, 200);
    await p.waitForFunction(
      (id) =>
        __torvexHarness.app.cloudSyncJob(id) === null &&
        __torvexHarness.app.clipList.find((c) => c.id === id)?.cloudSaved === true,
      clip.id,
      { timeout: backupWait },
    ).catch(stood);
  });

  test("no log line holds a ticket", async () => {
    const text = [logText(home), ...outputs, program.output(), ...(await loggedLines(page()))].join("\n");
    assert.ok(text.length > 0);
    for (const ticket of tickets) assert.equal(text.includes(ticket), false, ticket);
  });
});

/** A loopback door to the fake service that can be shut and reopened on
 * the same port: to the program, the service goes away and comes back. */
async function serviceDoor(target) {
  const port = Number(new URL(target).port);
  const sockets = new Set();
  let server = null;
  let at = 0;
  const open = () =>
    new Promise((resolve) => {
      server = createServer((client) => {
        const upstream = connect(port, "127.0.0.1");
        for (const s of [client, upstream]) {
          sockets.add(s);
          s.on("close", () => sockets.delete(s));
          s.on("error", () => {});
        }
        client.pipe(upstream);
        upstream.pipe(client);
        client.on("close", () => upstream.destroy());
        upstream.on("close", () => client.destroy());
      });
      server.listen(at, "127.0.0.1", () => {
        at = server.address().port;
        resolve();
      });
    });
  const shut = () =>
    new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(() => resolve());
    });
  await open();
  return { url: () => `http://127.0.0.1:${at}`, open, shut };
}

describe("the reconnect screen and the backup prompt's first answer", { skip: browserSkipped ?? false }, () => {
  let home, cloud, door, keyring, program, browser, view;
  const env = () => ({
    TORVEX_SIM_WORLD: worldFile(home),
    TORVEXD_API_URL: door.url(),
    ...keyring.env,
    ...sampleGameDrives(home.root),
  });
  before(async () => {
    home = makeHome();
    cloud = await startFakeCloud(home.root);
    door = await serviceDoor(cloud.url);
    keyring = await startKeyring(home);
    program = await startProgram(home, env());
    const answer = await command(program, "auth_register", { email: "back@example.com", password: PASSWORD });
    assert.equal(answer.status, 200, JSON.stringify(answer.body));
    await program.stop();
    browser = await launchBrowser();
  });
  after(() => stopAll({ view, browser, program, keyring, cloud, home }));

  async function startUnreachable() {
    await view?.close();
    await program?.stop();
    await door.shut();
    program = await startProgram(home, env());
    view = await openHarnessPage(browser, program);
    await view.page.getByRole("heading", { name: "Can't reach Torvexd right now" }).waitFor();
  }

  // A failure here once showed the sign-in screen where the reconnect screen
  // or the library belonged: it says what the program logged of its session.
  const told = (body) => async () => {
    try {
      await body();
    } catch (e) {
      const lines = logText(home).split("\n").filter((l) => /auth|session|refresh|keyring|secret/i.test(l));
      e.message += `\nthe program's session log:\n${lines.slice(-40).join("\n")}`;
      throw e;
    }
  };

  test("the service away: reconnect; back and Try again: the library, then Turn on backup", told(async () => {
    await startUnreachable();
    const p = view.page;
    assert.equal(await p.getByRole("button", { name: /Create/ }).count(), 0);
    await door.open();
    await p.getByRole("button", { name: "Try again" }).click();
    await waitForLibrary(p);
    const dialog = p.getByRole("dialog", { name: "Back up your clips?" });
    await dialog.getByRole("button", { name: "Turn on backup" }).click();
    await waitFor("the saved choice", () => jq(home, ".cloud.backupOnboardingCompleted") === "true");
    assert.equal(
      jq(home, "[.cloud.automaticSync, .cloud.syncWhileGameRunning, .cloud.syncWhileRecording]"),
      "[true,false,false]",
    );
    // The empty library's game chip launches the game through Steam.
    await p.getByTitle("Launch Dota 2 in Steam").click();
    await waitFor("the Steam address at the opener", async () =>
      JSON.parse((await program.shellAction("opener")).text).some((o) => o.target === "steam://rungameid/570"),
    );
  }));

  test("Sign out on the reconnect screen leads to the sign-in screen", told(async () => {
    await startUnreachable();
    await view.page.getByRole("button", { name: "Sign out" }).click();
    await view.page.getByRole("region", { name: "Sign-in screen" }).waitFor();
    await view.page.getByRole("heading", { name: "Create your Torvexd account" }).waitFor();
  }));
});

const GIB = 1024 ** 3;
// The clip table as the program creates it, so the rows exist before its start.
const CLIPS_TABLE = `CREATE TABLE IF NOT EXISTS clips (id TEXT PRIMARY KEY, title TEXT NOT NULL,
  source_name TEXT NOT NULL, duration_seconds INTEGER NOT NULL, size_bytes INTEGER NOT NULL,
  width INTEGER NOT NULL, height INTEGER NOT NULL, fps INTEGER NOT NULL, codec TEXT NOT NULL,
  container TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, starred INTEGER NOT NULL,
  tags TEXT NOT NULL, local_path TEXT, cloud_state TEXT NOT NULL, remote_clip_id TEXT, remote_key TEXT,
  share_url TEXT, share_expires_at TEXT, view_count INTEGER NOT NULL, thumb_path TEXT, thumb_url TEXT,
  audio_track_labels TEXT);`;

describe("Storage Sense over four big clips", { skip: browserSkipped ?? false }, () => {
  let home, cloud, keyring, program, browser, view;
  const files = {};
  before(async () => {
    home = makeHome();
    mkdirSync(configDir(home), { recursive: true });
    const defaults = JSON.parse(
      readFileSync(new URL("../../../app/src/records/tests/golden/settings.default.json", import.meta.url), "utf8"),
    );
    defaults.general.localCapGb = 10;
    defaults.cloud.backupOnboardingCompleted = true;
    writeFileSync(settingsFile(home), JSON.stringify(defaults, null, 2));
    const clipsDir = join(home.env.XDG_DATA_HOME, "Torvexd", "clips");
    mkdirSync(clipsDir, { recursive: true });
    const rows = ["s1", "s2", "s3", "s4"].map((id, i) => {
      files[id] = join(clipsDir, `${id}.mp4`);
      writeFileSync(files[id], `clip ${id}`);
      const at = `2026-10-0${i + 1}T12:00:00Z`;
      return `('${id}','Clip ${id}','Display 1',30,${4 * GIB},1920,1080,60,'h264','mp4','${at}','${at}',${i === 0 ? 1 : 0},'[]','${files[id]}','none',0,'[]')`;
    });
    run("sqlite3", [
      join(configDir(home), "library.db"),
      `${CLIPS_TABLE} INSERT INTO clips (id,title,source_name,duration_seconds,size_bytes,width,height,fps,codec,container,created_at,updated_at,starred,tags,local_path,cloud_state,view_count,audio_track_labels) VALUES ${rows.join(",")};`,
    ]);
    cloud = await startFakeCloud(home.root);
    keyring = await startKeyring(home);
    program = await startProgram(home, { TORVEX_SIM_WORLD: worldFile(home), TORVEXD_API_URL: cloud.url, ...keyring.env });
    const answer = await command(program, "auth_register", { email: "full@example.com", password: PASSWORD });
    assert.equal(answer.status, 200, JSON.stringify(answer.body));
    browser = await launchBrowser();
    view = await openHarnessPage(browser, program);
  });
  after(() => stopAll({ view, browser, program, keyring, cloud, home }));

  test("Free up space removes the second and third oldest, never the starred one", async () => {
    const p = view.page;
    const dialog = p.getByRole("dialog", { name: "Your clips are using 16.0 GB" });
    await dialog.waitFor();
    await dialog.getByText("That's past the 10.0 GB you set for this PC.", { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Free up space" }).click();
    await dialog.getByText("2 of these aren't backed up and will be deleted for good.").waitFor();
    await dialog.getByRole("button", { name: "Remove 2 clips" }).click();
    await p.getByRole("status").getByText("Freed 8.0 GB on this PC.").waitFor();
    const db = join(configDir(home), "library.db");
    assert.equal(run("sqlite3", ["-cmd", ".timeout 5000", db, "select id from clips order by created_at"]), "s1\ns4");
    assert.deepEqual(
      ["s1", "s2", "s3", "s4"].map((id) => existsSync(files[id])),
      [true, false, false, true],
    );
    assert.ok(await p.evaluate(() => localStorage.getItem("torvex.storageSense.snooze") !== null));
    await p.reload();
    await waitForLibrary(p);
    await p.waitForFunction(() => __torvexHarness.app.backendReady && __torvexHarness.app.libraryLoaded);
    assert.equal(await p.getByRole("dialog").count(), 0);
  });
});
