// The library, the clip view and the player in Chromium against the real
// program, signed in at the stand-in cloud, over a library of 1,000 clips
// written with the sqlite3 CLI before the start. Driven by role and
// accessible name on the real page; the harness page serves where a check
// needs its record of native calls or the store (a preview range). One
// program start serves the library and clip view; a second start in the same
// home checks the update gate on the session restore.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, describe, test } from "node:test";
import {
  APP_ID,
  browserSkipped,
  command,
  launchBrowser,
  makeHome,
  openPage,
  screenshotPixels,
  signInByCommand,
  startFakeCloud,
  startKeyring,
  startProgram,
  stopAll,
  waitFor,
  waitForLibrary,
} from "./support.mjs";

const LIB_VIEWPORT = { width: 1600, height: 900 };
const LIB_PASSWORD = "correct-horse-42";
const CLIP_COUNT = 1000;
const GAMES = ["Harbor Kart", "Moss Runners", "Iron Meadow", "Starfall Tactics", "Quiet Lanterns"];
const WORDS = ["Clutch", "Ace", "Close call", "Comeback", "Flank", "Wipe", "Snipe", "Escape"];
// Three rows of this game; no other title or game holds "apex".
const APEX_ROWS = [10, 420, 777];
// Twelve starred rows, newest first: 5, 85, ... 885.
const STARRED_ROWS = Array.from({ length: 12 }, (_, i) => 5 + i * 80);
// Seven cloud-only rows found together by searching "cloudy".
const CLOUD_ROWS = Array.from({ length: 7 }, (_, i) => 900 + i);
const LONELY_ROW = 640;
// One clip shared before, its link still live.
const SHARED_ROW = 3;
const SHARE_URL = "https://torvexd.test/s/7f3a9e21c4d8";
// One clip whose backup failed; its next try is a day away.
const FAILED_ROW = 6;
const FAILED_ERROR = "upload failed: the service answered 503";
const HOUR_MS = 3_600_000;

const run = (tool, args, input) => execFileSync(tool, args, { encoding: "utf8", input }).trim();
const sql = (db, query) => run("sqlite3", ["-cmd", ".timeout 5000", db, query]);
const quote = (text) => (text === null ? "NULL" : `'${String(text).replaceAll("'", "''")}'`);
const box = (locator) => locator.boundingBox();
const near = (a, b, slack = 1) => Math.abs(a - b) <= slack;

// 0.6 to 200 MB, about 100 GB in all: under the 250 GB limit, so Storage
// Sense stays away. Neighbours 200 kB apart share one rounded "MB" label.
const sizeOf = (i) => (((i * 7919) % 997) + 3) * 200_000;
const clipId = (i) => `clip-${String(i).padStart(4, "0")}`;
// A returning person's page already marked every thumbnail current; otherwise
// each fresh profile would regenerate a thousand of them in the background.
const THUMBS_CURRENT = `for (let i = 0; i < ${CLIP_COUNT}; i++) localStorage.setItem("torvexd.thumbFrame.clip-" + String(i).padStart(4, "0"), "3");`;
function titleOf(i) {
  if (CLOUD_ROWS.includes(i)) return `Cloudy run ${i}`;
  if (i === LONELY_ROW) return "Lonely summit";
  return `${WORDS[(i * 5) % WORDS.length]} ${i}`;
}

/** One 15 s 1280x720 60 fps H.264/AAC file and one JPEG. */
function makeMedia(dir) {
  const video = join(dir, "source.mp4");
  const thumb = join(dir, "thumb.jpg");
  execFileSync("ffmpeg", [
    "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=60",
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
    "-t", "15", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "40", "-pix_fmt", "yuv420p", "-g", "60",
    "-c:a", "aac", "-b:a", "48k", "-movflags", "+faststart", video,
  ]);
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360", "-frames:v", "1", thumb]);
  return { video, thumb };
}

/**
 * library.db of the catalog's schema with 1,000 rows, each local one a hard
 * link of the one file in the clips folder.
 */
function seedLibrary(home, media) {
  const db = join(home.env.XDG_CONFIG_HOME, APP_ID, "library.db");
  const clips = join(home.env.XDG_DATA_HOME, "Torvexd", "clips");
  const thumbs = join(clips, "thumbs");
  mkdirSync(join(home.env.XDG_CONFIG_HOME, APP_ID), { recursive: true });
  mkdirSync(thumbs, { recursive: true });
  // The day groups must hold while the suite runs: in the first hour of a
  // day the rows are dated from an hour into it, so the newest stays "Today".
  const dayStart = new Date().setHours(0, 0, 0, 0);
  const now = Math.max(Date.now(), dayStart + HOUR_MS);
  const rows = [];
  for (let i = 0; i < CLIP_COUNT; i++) {
    const cloud = CLOUD_ROWS.includes(i);
    const path = cloud ? null : join(clips, `${clipId(i)}.mp4`);
    if (path) linkSync(media.video, path);
    // A thumbnail of its own: moving one clip takes its thumbnail along. A
    // cloud-only clip's went with its file; the row still names it.
    const thumb = join(thumbs, `${clipId(i)}.jpg`);
    if (!cloud) linkSync(media.thumb, thumb);
    const game = APEX_ROWS.includes(i) ? "Apex Legends" : GAMES[i % GAMES.length];
    // Newest first, every three hours: today, yesterday, this week and earlier.
    const created = new Date(now - i * 3 * HOUR_MS - 60_000).toISOString();
    const size = sizeOf(i);
    rows.push(
      `(${[
        quote(clipId(i)), quote(titleOf(i)), quote(game), 15, size, 1280, 720, 60, quote("h264"), quote("mp4"),
        quote(created), quote(created), STARRED_ROWS.includes(i) ? 1 : 0, quote("[]"), quote(path),
        quote(cloud ? "synced" : "none"), quote(cloud ? `remote-${i}` : null), quote(cloud ? `clips/remote-${i}.mp4` : null),
        quote(i === SHARED_ROW ? SHARE_URL : null), quote(i === SHARED_ROW ? new Date(now + 7 * 24 * HOUR_MS).toISOString() : null),
        0, quote(thumb), "NULL", "NULL",
      ].join(", ")})`,
    );
  }
  const script = `
CREATE TABLE clips (
  id TEXT PRIMARY KEY, title TEXT NOT NULL, source_name TEXT NOT NULL, duration_seconds INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, fps INTEGER NOT NULL,
  codec TEXT NOT NULL, container TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  starred INTEGER NOT NULL, tags TEXT NOT NULL, local_path TEXT, cloud_state TEXT NOT NULL,
  remote_clip_id TEXT, remote_key TEXT, share_url TEXT, share_expires_at TEXT, view_count INTEGER NOT NULL,
  thumb_path TEXT, thumb_url TEXT, audio_track_labels TEXT);
CREATE INDEX idx_clips_created_at ON clips (created_at DESC);
BEGIN;
INSERT INTO clips VALUES
${rows.join(",\n")};
COMMIT;
`;
  run("sqlite3", [db], script);
  const job = {
    clipId: clipId(FAILED_ROW), state: "failed", reason: "manual", attempts: 1, bytesTotal: null, bytesUploaded: 0,
    startedAtMs: null, createdAtMs: now - HOUR_MS, updatedAtMs: now - 60_000, nextAttemptAtMs: now + 24 * HOUR_MS,
    lastError: FAILED_ERROR,
  };
  writeFileSync(join(home.env.XDG_CONFIG_HOME, APP_ID, "cloud-sync-queue.json"),
    JSON.stringify({ jobs: [job], lastCompletedClipId: null, lastCompletedAtMs: null, lastError: null }));
  return { db, clips };
}

const tiles = (p) => p.locator(".library .tile");

/** Fails when an image of the clip view finished loading as a broken one. */
async function brokenImages(p, where) {
  await p.waitForFunction(() => [...document.querySelectorAll(".clip-view img")].every((img) => img.complete));
  const broken = await p.evaluate(() =>
    [...document.querySelectorAll(".clip-view img")].filter((img) => img.naturalWidth === 0).map((img) => img.src));
  assert.deepEqual(broken, [], `broken images in ${where}`);
}


/** Two animation frames: the grid's coalesced read has run and rendered. */
const settle = (p) =>
  p.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

/** The filter row scrolls with the list; a person scrolls back up to it. */
const toTop = (p) => p.locator("main.view").evaluate((el) => (el.scrollTop = 0));

async function chooseSort(p, label) {
  await toTop(p);
  await p.getByRole("toolbar", { name: "Library filters" }).getByRole("button", { name: /^(Most recent|Oldest first|Largest first|Smallest first|Longest first)$/ }).click();
  await p.getByRole("menuitemradio", { name: label }).click();
}

async function libraryFilterState(p) {
  const filters = p.getByRole("toolbar", { name: "Library filters" });
  return {
    pill: await filters.locator(".pill[aria-pressed=true]").innerText(),
    buttons: await filters.locator("button[aria-haspopup=menu]").allInnerTexts(),
    search: await p.getByRole("searchbox", { name: "Search clips and games" }).inputValue(),
  };
}

const titled = (title, text) =>
  waitFor(`the clip "${text}"`, async () => (await title.innerText()).replace("★", "") === text);

async function clearFilters(p) {
  await toTop(p);
  await p.getByRole("button", { name: "All", exact: true }).click();
  await p.getByRole("searchbox", { name: "Search clips and games" }).fill("");
  const game = p.getByRole("toolbar", { name: "Library filters" }).locator("button[aria-haspopup=menu]").first();
  if ((await game.innerText()) !== "All games") {
    await game.click();
    await p.getByRole("menuitemradio", { name: "All games" }).click();
  }
  await chooseSort(p, "Most recent");
}

describe("a library of 1,000 clips, signed in", { skip: browserSkipped ?? false }, () => {
  let home, cloud, keyring, program, browser, view, lib, secondDrive;
  const page = () => view.page;
  /** The harness page (its store and record of calls) with the session restored. */
  const openedPages = [];
  async function openHarnessAt(viewport) {
    const opened = await openPage(browser, program, { harness: true, viewport, init: THUMBS_CURRENT });
    openedPages.push(opened);
    opened.page.setDefaultTimeout(10_000);
    await waitForLibrary(opened.page);
    await tiles(opened.page).first().waitFor();
    return opened;
  }
  before(async () => {
    home = makeHome();
    const media = makeMedia(home.root);
    lib = seedLibrary(home, media);
    lib.media = media;
    cloud = await startFakeCloud(home.root);
    keyring = await startKeyring(home);
    program = await startProgram(home, { TORVEXD_API_URL: cloud.url, ...keyring.env });
    // This person answered the backup prompt long ago (its screen comes later and would take the keys).
    const config = await command(program, "load_app_config");
    config.body.cloud = { ...config.body.cloud, backupOnboardingCompleted: true };
    const saved = await command(program, "save_app_config", { config: config.body });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
    browser = await launchBrowser();
    view = await openPage(browser, program, { viewport: LIB_VIEWPORT, init: THUMBS_CURRENT });
    view.page.setDefaultTimeout(10_000);
    await view.page.getByRole("region", { name: "Sign-in screen" }).waitFor();
    await signInByCommand(program, view.page, "lee@example.com", LIB_PASSWORD);
  });
  // A failed check leaves no page behind to slow the next ones.
  afterEach(async () => {
    for (const opened of openedPages.splice(0)) await opened.close().catch(() => {});
  });
  after(() => stopAll({ browser, program, keyring, cloud, home }));
  after(() => secondDrive && rmSync(secondDrive, { recursive: true, force: true }));

  test("layout: columns by window width, 300 px tiles, 20 px gaps, the hero on the grid's edges", async () => {
    const p = page();
    await p.getByRole("article", { name: "Latest clip" }).waitFor();
    for (const [width, columns] of [
      [1600, 4],
      [1100, 3],
      [700, 2],
      [699, 1],
    ]) {
      await p.setViewportSize({ width, height: 900 });
      const section = p.locator(".library section.group").first();
      await p.waitForFunction(
        ([n]) => getComputedStyle(document.querySelector(".library .grid-inner")).gridTemplateColumns.split(" ").length === n,
        [columns],
      );
      const first = await section.locator(".tile").evaluateAll((els) =>
        els.slice(0, 5).map((el) => {
          const r = el.getBoundingClientRect();
          return { x: r.x, y: r.y, width: r.width, right: r.right };
        }),
      );
      const row = first.filter((t) => near(t.y, first[0].y));
      assert.equal(row.length, Math.min(columns, first.length), `columns at ${width}`);
      for (const t of row) assert.ok(t.width >= 300, `tile ${t.width} px wide at ${width}`);
      for (let i = 1; i < row.length; i++) assert.ok(near(row[i].x - row[i - 1].right, 20), `gap at ${width}`);
      const grid = await box(section.locator(".grid-inner"));
      const hero = await box(p.getByRole("article", { name: "Latest clip" }));
      assert.ok(near(hero.x, grid.x) && near(hero.x + hero.width, grid.x + grid.width), `hero edges at ${width}`);
      const overflow = await p.evaluate(() => document.scrollingElement.scrollWidth - innerWidth);
      assert.equal(overflow, 0, `no sideways overflow at ${width}`);
      await screenshotPixels(p, `library-${width}`);
    }
    await p.setViewportSize(LIB_VIEWPORT);
  });

  test("search, the oldest sort, and the largest sort's flat windowed list", async () => {
    const p = page();
    const search = p.getByRole("searchbox", { name: "Search clips and games" });
    await search.fill("apex");
    await p.getByText("3 clips matching “apex”", { exact: true }).waitFor();
    assert.equal(await p.getByRole("article", { name: "Latest clip" }).count(), 0);
    assert.deepEqual(
      (await tiles(p).evaluateAll((els) => els.map((el) => el.getAttribute("aria-label")))).sort(),
      APEX_ROWS.map((i) => `Open ${titleOf(i)}`).sort(),
    );
    await search.fill("");
    await p.getByRole("article", { name: "Latest clip" }).waitFor();

    await chooseSort(p, "Oldest first");
    const headings = await p.locator(".library section.group > h3").allInnerTexts();
    assert.equal(headings[0], "Earlier");
    assert.equal(headings.at(-1), "Today");
    assert.equal(await tiles(p).first().getAttribute("aria-label"), `Open ${titleOf(CLIP_COUNT - 1)}`);

    // By bytes, not by the rounded label: the list order (newest first) breaks only true ties.
    const rows = Array.from({ length: CLIP_COUNT }, (_, i) => i);
    const firstTitles = async () =>
      (await tiles(p).evaluateAll((els) => els.slice(0, 8).map((el) => el.getAttribute("aria-label"))));
    const bySize = (order) =>
      [...rows].sort((a, b) => order * (sizeOf(a) - sizeOf(b))).slice(0, 8).map((i) => `Open ${titleOf(i)}`);
    await chooseSort(p, "Smallest first");
    assert.deepEqual(await firstTitles(), bySize(1));
    await chooseSort(p, "Largest first");
    assert.deepEqual(await p.locator(".library section.group > h3").allInnerTexts(), ["Largest clips"]);
    assert.deepEqual(await firstTitles(), bySize(-1));
    const main = p.locator("main.view");
    const atTop = await main.evaluate((el) => el.scrollHeight);
    await main.evaluate((el) => (el.scrollTop = (el.scrollHeight - el.clientHeight) / 2));
    await settle(p);
    const middle = await main.evaluate((el) => {
      const tile = document.querySelector(".library .tile").getBoundingClientRect();
      return { height: el.scrollHeight, view: el.clientHeight, pitch: tile.height + 20 };
    });
    const count = await tiles(p).count();
    const visibleRows = Math.ceil(middle.view / middle.pitch);
    assert.ok(count <= 4 * (visibleRows + 5), `${count} tiles for ${visibleRows} visible rows`);
    assert.ok(count < 200, `windowed: ${count} tiles`);
    assert.equal(middle.height, atTop, "the scroll height of the full grid");

    // A focused tile stays rendered and focused when the wheel takes it far away.
    const focused = tiles(p).nth(8);
    const name = await focused.getAttribute("aria-label");
    await focused.focus();
    await p.mouse.move(800, 500);
    for (let i = 0; i < 5; i++) await p.mouse.wheel(0, 4000);
    await settle(p);
    const still = await p.evaluate(() => [document.activeElement?.getAttribute("aria-label"), document.activeElement?.isConnected]);
    assert.deepEqual(still, [name, true]);
    const far = await p.getByRole("button", { name, exact: true }).boundingBox();
    assert.ok(far.y + far.height < 0, "scrolled out of view");
    await p.locator("body").click({ position: { x: 5, y: 890 } });
  });

  test("coming back from a clip restores pill, sort, game, search and scroll position", async () => {
    const p = page();
    await p.getByRole("button", { name: "All games" }).click();
    await p.getByRole("menuitemradio", { name: "Harbor Kart" }).click();
    const search = p.getByRole("searchbox", { name: "Search clips and games" });
    await search.fill("e");
    const main = p.locator("main.view");
    await main.evaluate((el) => (el.scrollTop = 1500));
    await settle(p);
    const before = await libraryFilterState(p);
    const top = await main.evaluate((el) => el.scrollTop);
    const inView = await tiles(p).evaluateAll((els) =>
      els.findIndex((el) => el.getBoundingClientRect().top > 100 && el.getBoundingClientRect().bottom < 800),
    );
    await tiles(p).nth(inView).click();
    await p.getByRole("region", { name: "Clip view" }).waitFor();
    await p.getByRole("navigation", { name: "Clip navigation" }).getByRole("button", { name: "Library", exact: true }).click();
    await p.getByRole("region", { name: "Library view" }).waitFor();
    await settle(p);
    assert.deepEqual(await libraryFilterState(p), before);
    assert.equal(await main.evaluate((el) => el.scrollTop), top);

    // The pill too, through the keyboard's Escape back.
    await p.getByRole("button", { name: "Starred", exact: true }).click();
    await tiles(p).first().waitFor();
    await tiles(p).first().click();
    await p.getByRole("region", { name: "Clip view" }).waitFor();
    await p.keyboard.press("Escape");
    await p.getByRole("region", { name: "Library view" }).waitFor();
    assert.equal(await p.getByRole("button", { name: "Starred", exact: true }).getAttribute("aria-pressed"), "true");
    await clearFilters(p);
  });

  test("shift-click selects without opening; two local clips deleted with their files", async () => {
    const p = page();
    const [a, b] = [1, 2];
    await p.getByRole("button", { name: `Open ${titleOf(a)}`, exact: true }).click({ modifiers: ["Shift"] });
    const bar = p.getByRole("toolbar", { name: "Selection" });
    await bar.getByText("1 selected").waitFor();
    assert.equal(await p.getByRole("region", { name: "Clip view" }).count(), 0);
    await p.getByRole("button", { name: `Select ${titleOf(b)}`, exact: true }).click();
    await bar.getByText("2 selected").waitFor();
    assert.equal(await bar.getByRole("button", { name: "Move to" }).count(), 0, "one storage location");
    await bar.getByRole("button", { name: "Delete", exact: true }).click();
    await bar.getByRole("alert").getByText("Delete 2 clips? This can’t be undone.", { exact: true }).waitFor();
    await bar.getByRole("button", { name: "Delete", exact: true }).click();
    const ids = [a, b].map((i) => `'${clipId(i)}'`).join(",");
    await waitFor("the rows gone", () => sql(lib.db, `select count(*) from clips where id in (${ids})`) === "0");
    // The files go after the rows.
    await waitFor("the files gone", () => [a, b].every((i) => !existsSync(join(lib.clips, `${clipId(i)}.mp4`))));
    assert.equal(existsSync(join(lib.clips, `${clipId(3)}.mp4`)), true);
    await p.getByRole("button", { name: `Open ${titleOf(a)}`, exact: true }).waitFor({ state: "detached" });
  });

  test("clip view: 3 of 12 starred, unstarring keeps it, Right, deleting the last and the only clip", async () => {
    const { page: p, close } = await openHarnessAt(LIB_VIEWPORT);
    await p.getByRole("button", { name: "Starred", exact: true }).click();
    await p.getByRole("button", { name: `Open ${titleOf(STARRED_ROWS[2])}`, exact: true }).click();
    const position = p.locator(".clip-view .position");
    await waitFor("3 of 12", async () => (await position.innerText()).replace(/\s+/g, " ") === "3 of 12 Starred");
    await p.evaluate((id) => __torvexHarness.app.toggleStar([id]), clipId(STARRED_ROWS[2]));
    await waitFor("the star off", () => sql(lib.db, `select starred from clips where id='${clipId(STARRED_ROWS[2])}'`) === "0");
    assert.equal((await position.innerText()).replace(/\s+/g, " "), "3 of 12 Starred");
    const title = p.locator(".clip-view h2.title");
    // Off the player, which takes the arrows while hovered.
    await p.mouse.move(LIB_VIEWPORT.width - 20, LIB_VIEWPORT.height - 20);
    await p.keyboard.press("ArrowRight");
    await titled(title, titleOf(STARRED_ROWS[3]));
    // The unstarred one left the list once the view moved on.
    assert.equal((await position.innerText()).replace(/\s+/g, " "), "3 of 11 Starred");

    const next = p.getByRole("button", { name: "Next clip" });
    while (await next.isEnabled()) await next.click();
    await titled(title, titleOf(STARRED_ROWS[11]));
    const column = p.getByRole("complementary", { name: "Clip details" });
    await column.getByRole("button", { name: "Delete clip" }).click();
    await column.getByRole("alert").getByText("Delete this clip? This can't be undone.", { exact: true }).waitFor();
    // The question and its buttons come into the panel's sight without a scroll by hand.
    const inSight = () =>
      p.evaluate(() => {
        const panel = document.querySelector('[aria-label="Clip details"]').getBoundingClientRect();
        const keep = [...document.querySelectorAll('[aria-label="Clip details"] button')].find((b) => b.textContent === "Keep");
        const at = keep.getBoundingClientRect();
        return at.top >= panel.top && at.bottom <= Math.min(panel.bottom, window.innerHeight) + 1;
      });
    await waitFor("the delete question in sight", inSight, 2_000);
    await column.getByRole("button", { name: "Delete", exact: true }).click();
    await titled(title, titleOf(STARRED_ROWS[10]));
    assert.equal((await position.innerText()).replace(/\s+/g, " "), "10 of 10 Starred");

    await p.keyboard.press("Escape");
    await clearFilters(p);
    await p.getByRole("searchbox", { name: "Search clips and games" }).fill("Lonely summit");
    await p.getByRole("button", { name: "Open Lonely summit", exact: true }).click();
    await column.getByRole("button", { name: "Delete clip" }).click();
    await column.getByRole("button", { name: "Delete", exact: true }).click();
    await p.getByRole("region", { name: "Library view" }).waitFor();
    await p.getByText("Nothing matches “Lonely summit”").waitFor();
    assert.equal(sql(lib.db, `select count(*) from clips where id='${clipId(LONELY_ROW)}'`), "0");
    await close();
  });

  test("clip view layout: wide at a 1,500 px stage and at 1,100 px with ratio 2.1, narrow with the sheet", async () => {
    const { page: p, close } = await openHarnessAt(LIB_VIEWPORT);
    await p.getByRole("button", { name: `Open ${titleOf(5)}`, exact: true }).click();
    const viewBox = () => box(p.getByRole("region", { name: "Clip view" }));
    for (const [width, height] of [
      [1500, 900],
      [1100, Math.round(1100 / 2.1)],
    ]) {
      await p.setViewportSize({ width: width + 64, height });
      await waitFor(`${width} px stage`, async () => (await viewBox()).width === width);
      const column = await box(p.getByRole("complementary", { name: "Clip details" }));
      const stage = await viewBox();
      assert.ok(near(column.width, 380) && near(column.x + column.width, stage.x + stage.width), `column at ${width}: ${JSON.stringify([column, stage])}`);
      const picture = await box(p.locator(".clip-view .player .picture"));
      assert.ok(near(picture.width / picture.height, 16 / 9, 0.01), "16:9");
      assert.ok(picture.x + picture.width <= column.x + 1, "the picture left of the column");
      assert.equal(await p.getByRole("button", { name: "Details", exact: true }).count(), 0);
    }

    // Well inside the narrow layout: near the 1,100 px stage edge a
    // scrollbar can flip it back, which closes the sheet.
    await p.setViewportSize({ width: 1000, height: 800 });
    await waitFor("a narrow stage", async () => (await p.getByRole("complementary", { name: "Clip details" }).count()) === 0);
    const stage = await box(p.getByRole("group", { name: "Stage" }));
    await waitFor("the measured dock", async () => {
      const player = await box(p.locator(".clip-view .player"));
      return player.y >= stage.y - 1 && player.y + player.height <= stage.y + stage.height + 1;
    });
    const player = await box(p.locator(".clip-view .player"));
    const picture = await box(p.locator(".clip-view .player .picture"));
    assert.ok(near(picture.width / picture.height, 16 / 9, 0.01), "16:9");
    assert.ok(player.x >= stage.x - 1 && player.x + player.width <= stage.x + stage.width + 1, "inside the stage");
    assert.ok(player.height - picture.height > 40, "the dock under the picture");
    const details = p.getByRole("button", { name: "Details", exact: true });
    await details.click();
    const sheet = p.getByRole("dialog", { name: "Details" });
    await sheet.getByRole("button", { name: "Close details" }).waitFor();
    await waitFor("the sheet open", async () => near((await box(sheet)).y, 40));
    await screenshotPixels(p, "clip-view-narrow-sheet");
    await sheet.getByRole("button", { name: "Close details" }).click();
    await waitFor("focus back on Details", () => details.evaluate((el) => el === document.activeElement));
    await p.setViewportSize(LIB_VIEWPORT);
    await screenshotPixels(p, "clip-view-wide");
    await close();
  });

  test("resizing the window over the clip view logs no ResizeObserver loop", async () => {
    const { page: p, close } = await openHarnessAt(LIB_VIEWPORT);
    await p.getByRole("button", { name: `Open ${titleOf(5)}`, exact: true }).click();
    await p.locator(".clip-view .player .picture").waitFor();
    // Wide and narrow, and stages about twice as wide as high growing
    // taller, where the player's width follows its height and the dock.
    for (const [width, height] of [[1564, 900], [1200, 550], [1200, 600], [1000, 800], [1300, 600], [1300, 650], [1400, 650], [1400, 700], [1000, 800]]) {
      await p.setViewportSize({ width, height });
      await settle(p);
      // The measured dock settles: a deferred write must not swing every frame.
      const dock = () => p.locator(".clip-view .media").evaluate((el) => el.style.getPropertyValue("--dock"));
      const first = await dock();
      await settle(p);
      await settle(p);
      assert.equal(await dock(), first, `the dock at ${width} × ${height}`);
    }
    const loops = await p.evaluate(() =>
      __torvexHarness.calls.filter((c) => c.name === "log_frontend" && /ResizeObserver loop/.test(JSON.stringify(c.args))).map((c) => c.args));
    assert.deepEqual(loops, []);
    // The dock was measured all the same: the narrow player fits its stage.
    const stage = await box(p.getByRole("group", { name: "Stage" }));
    await waitFor("the measured dock", async () => {
      const player = await box(p.locator(".clip-view .player"));
      return player.y >= stage.y - 1 && player.y + player.height <= stage.y + stage.height + 1;
    });
    await close();
  });

  test("a shared clip's link reads in full on the dark panel and is selected on focus", async () => {
    const { page: p, close } = await openHarnessAt(LIB_VIEWPORT);
    await p.getByRole("button", { name: `Open ${titleOf(SHARED_ROW)}`, exact: true }).click();
    const link = p.getByRole("complementary", { name: "Clip details" }).getByRole("textbox", { name: "Share link" });
    assert.equal(await link.inputValue(), SHARE_URL);
    const look = await link.evaluate((el) => {
      const style = getComputedStyle(el);
      return { overflow: el.scrollWidth - el.clientWidth, background: style.backgroundColor, color: style.color };
    });
    assert.equal(look.overflow, 0, "the whole address shows");
    const level = (rgb) => rgb.match(/\d+/g).slice(0, 3).map(Number).reduce((a, b) => a + b) / 3;
    assert.ok(level(look.background) < 60 && level(look.color) > 180, `light text on dark: ${JSON.stringify(look)}`);
    await link.focus();
    assert.deepEqual(await link.evaluate((el) => [el.selectionStart, el.selectionEnd]), [0, SHARE_URL.length]);
    await screenshotPixels(p, "clip-view-share-link");
    await close();
  });

  test("a failed backup shows as failed, with its reason, on its card and in the clip view", async () => {
    const { page: p, close } = await openHarnessAt(LIB_VIEWPORT);
    const tile = p.getByRole("button", { name: `Open ${titleOf(FAILED_ROW)}`, exact: true });
    const badge = tile.getByText("Backup failed", { exact: true });
    await badge.waitFor();
    assert.equal(await badge.getAttribute("title"), `Backup failed: ${FAILED_ERROR}`);
    await tile.click();
    const column = p.getByRole("complementary", { name: "Clip details" });
    await column.getByText(`Failed: ${FAILED_ERROR}`, { exact: true }).waitFor();
    await column.getByRole("button", { name: "Retry backup" }).waitFor();
    await brokenImages(p, "the clip view");
    await screenshotPixels(p, "clip-view-backup-failed");
    await close();
  });

  test("a cloud-only clip's view draws no broken image", async () => {
    const { page: p, close } = await openHarnessAt(LIB_VIEWPORT);
    await p.getByRole("searchbox", { name: "Search clips and games" }).fill("cloudy");
    await p.getByRole("button", { name: `Open ${titleOf(CLOUD_ROWS[0])}`, exact: true }).click();
    await p.getByRole("region", { name: "Clip view" }).waitFor();
    await brokenImages(p, "a cloud-only clip");
    await p.getByRole("searchbox", { name: "Search clips and games" }).fill("").catch(() => {});
    await close();
  });

  test("arrowing past five cloud-only clips asks for no preview; stopping on the sixth asks once, 400 ms later", async () => {
    const context = await browser.newContext({ viewport: LIB_VIEWPORT });
    await context.addInitScript(THUMBS_CURRENT);
    const p = await context.newPage();
    p.setDefaultTimeout(10_000);
    await p.clock.install();
    await p.goto(`${program.bridge.url}harness.html#token=${program.bridge.token}`);
    await p.waitForFunction(() => "__torvexHarness" in window);
    await waitForLibrary(p);
    await p.getByRole("searchbox", { name: "Search clips and games" }).fill("cloudy");
    await p.getByRole("button", { name: `Open ${titleOf(CLOUD_ROWS[0])}`, exact: true }).click();
    await p.getByRole("region", { name: "Clip view" }).waitFor();
    await p.mouse.move(LIB_VIEWPORT.width - 20, LIB_VIEWPORT.height - 20);
    const asked = (ids) =>
      p.evaluate(
        (ids) => __torvexHarness.calls.filter((c) => c.name === "cloud_prepare_clip_preview" && ids.includes(c.args?.id)).length,
        ids,
      );
    // Opening from the library asks at once; the moves after it wait.
    await waitFor("the opened clip's preview", async () => (await asked([clipId(CLOUD_ROWS[0])])) >= 1);
    await p.clock.pauseAt(Date.now() + 1000);
    const title = p.locator(".clip-view h2.title");
    const passed = CLOUD_ROWS.slice(1, 6).map(clipId);
    const last = clipId(CLOUD_ROWS[6]);
    for (const i of CLOUD_ROWS.slice(1)) {
      await p.keyboard.press("ArrowRight");
      await titled(title, titleOf(i));
      await p.clock.runFor(i === CLOUD_ROWS.at(-1) ? 399 : 300);
    }
    assert.equal(await asked([...passed, last]), 0, "none while arrowing");
    await p.clock.runFor(1);
    await waitFor("the sixth clip's preview", async () => (await asked([last])) === 1);
    assert.equal(await asked(passed), 0);
    await context.close();
  });

  test("rename, show in folder, copy path, move, export a copy and the editing block", async () => {
    const { page: p, close } = await openHarnessAt(LIB_VIEWPORT);
    const row = 4;
    const id = clipId(row);
    await p.getByRole("button", { name: `Open ${titleOf(row)}`, exact: true }).click();
    const column = p.getByRole("complementary", { name: "Clip details" });
    const titleOf_ = () => sql(lib.db, `select title from clips where id='${id}'`);
    const rename = async (typed, key) => {
      await column.locator(".name").hover();
      await column.getByRole("button", { name: "Rename clip" }).click({ timeout: 20_000 });
      const field = column.getByRole("textbox", { name: "Clip title" });
      await field.waitFor();
      await p.keyboard.type(typed);
      await p.keyboard.press(key);
      await field.waitFor({ state: "detached" });
    };
    await rename("Sunset ace", "Enter");
    await waitFor("the new title", () => titleOf_() === "Sunset ace");
    const playerBox = () => box(p.locator(".clip-view .player"));
    const shortTitled = await playerBox();
    await rename("Never kept", "Escape");
    assert.equal(titleOf_(), "Sunset ace");
    await p.getByRole("region", { name: "Clip view" }).waitFor();
    await rename("x".repeat(121), "Enter");
    await waitFor("120 characters", () => titleOf_() === "x".repeat(120));
    // One unbroken 120-character word stays inside the panel, and the player
    // keeps the place it had under a short title.
    const panel = await box(column);
    const heading = await box(column.getByRole("heading", { level: 2 }));
    assert.ok(heading.x >= panel.x && heading.x + heading.width <= panel.x + panel.width + 1, `title ${JSON.stringify([heading, panel])}`);
    assert.ok(heading.height < 100, `title of ${heading.height} px`);
    assert.equal(await column.evaluate((el) => el.scrollWidth - el.clientWidth), 0, "no sideways scroll in the panel");
    await screenshotPixels(p, "clip-view-long-title");
    const player = await playerBox();
    for (const key of ["x", "y", "width", "height"]) {
      assert.ok(near(player[key], shortTitled[key]), `player ${key}: ${JSON.stringify([player, shortTitled])}`);
    }

    const path = join(lib.clips, `${id}.mp4`);
    await column.getByRole("button", { name: "Show in folder" }).click();
    await waitFor("the reveal", async () =>
      JSON.parse((await program.shellAction("opener")).text).some((r) => r.kind === "reveal" && r.target === path),
    );
    await program.shellAction("opener", "", JSON.stringify({ fail: "reveal", text: "no file manager" }));
    await column.getByRole("button", { name: "Show in folder" }).click();
    const failed = column.getByRole("alert").filter({ hasText: /^Couldn't open folder: / });
    await failed.waitFor();
    assert.match(await failed.innerText(), /^Couldn't open folder: .*no file manager/);
    await program.shellAction("opener", "", JSON.stringify({ fail: "reveal", text: null }));
    await column.getByRole("button", { name: "Copy path" }).click();
    await waitFor("the path copied", async () => JSON.parse((await program.shellAction("clipboard")).text).text === path);

    // Narrow: the sheet carries "Export a copy…".
    // Well inside the narrow layout: near the 1,100 px stage edge a
    // scrollbar can flip it back, which closes the sheet.
    await p.setViewportSize({ width: 1000, height: 800 });
    await p.getByRole("button", { name: "Details", exact: true }).click();
    const sheet = p.getByRole("dialog", { name: "Details" });
    const out = join(home.root, "exported.mp4");
    await program.shellAction("dialog-answer", "", JSON.stringify({ path: out }));
    await sheet.getByRole("button", { name: "Export a copy…" }).first().click();
    // The dialog: landscape without the watermark is the file's own bytes.
    const dialog = p.getByRole("dialog", { name: "Export clip" });
    await dialog.getByRole("switch", { name: "Torvexd watermark" }).uncheck();
    await dialog.getByRole("button", { name: "Export clip…" }).click();
    await p.getByText("Exported a copy to this PC.", { exact: true }).waitFor({ timeout: 20_000 }).catch(async (e) => {
      throw new Error(`${e.message}\ntoasts: ${await p.locator(".toast-host").innerText()}`);
    });
    execFileSync("cmp", [out, lib.media.video]);

    await sheet.getByText("No edits yet.").waitFor();
    await sheet.getByRole("button", { name: "Close details" }).click();
    await p.setViewportSize(LIB_VIEWPORT);
    // A second location: the view reads the locations when it mounts. It
    // lies outside the home, so the player reaches it only through the
    // locations the bridge serves.
    const other = (secondDrive = mkdtempSync(join(tmpdir(), "torvex-ui-second-drive-")));
    const added = await command(program, "add_storage_location", { path: other });
    assert.equal(added.status, 200, JSON.stringify(added.body));
    const label = added.body.at(-1).label;
    await p.keyboard.press("Escape");
    await p.getByRole("button", { name: `Open ${"x".repeat(120)}`, exact: true }).click();
    await p.getByRole("region", { name: "Clip view" }).waitFor();
    await column.getByRole("button", { name: "Move to…" }).click();
    await p.getByRole("menuitem", { name: label }).click();
    await p.getByText(`Moved to ${label}.`, { exact: true }).waitFor({ timeout: 20_000 });
    const moved = sql(lib.db, `select local_path from clips where id='${id}'`);
    assert.ok(moved.startsWith(other), moved);
    assert.equal(existsSync(path), false);
    // Opened again, the player loads the clip from the added location and plays.
    await p.keyboard.press("Escape");
    await p.getByRole("button", { name: `Open ${"x".repeat(120)}`, exact: true }).click();
    await p.getByRole("region", { name: "Clip view" }).waitFor();
    await p.waitForFunction(() => {
      const v = document.querySelector(".clip-view video");
      return v && v.readyState >= 2 && v.duration > 0;
    }, null, { timeout: 20_000 });
    await p.getByRole("button", { name: "Play", exact: true }).first().click();
    await p.waitForFunction(() => document.querySelector(".clip-view video").currentTime > 0, null, { timeout: 20_000 });
    await p.getByRole("button", { name: "Pause", exact: true }).first().click();

    const saved = await command(program, "save_editor_project", { clipId: clipId(6), json: "{}" });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
    await p.keyboard.press("Escape");
    await p.getByRole("button", { name: `Open ${titleOf(6)}`, exact: true }).click();
    await column.getByText("You have saved edits for this clip.").waitFor();
    await column.getByRole("button", { name: "Continue editing" }).waitFor();
    await close();
  });

  test("player: poster until the first frame, frame steps, a preview range, hiding, release", async () => {
    const { page: p, close } = await openHarnessAt(LIB_VIEWPORT);
    await p.evaluate(() => {
      // What happened first: the poster's class change or the first decoded frame.
      window.posterLog = [];
      new MutationObserver((records) => {
        for (const r of records) {
          if (r.target.matches?.("img.poster")) window.posterLog.push(r.target.classList.contains("gone") ? "gone" : "shown");
        }
      }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["class"] });
      for (const event of ["loadeddata", "seeked"]) {
        document.addEventListener(event, (e) => e.target.closest?.(".clip-view") && window.posterLog.push("frame"), true);
      }
      window.posterFades = 0;
      document.addEventListener("transitionend", (e) => {
        if (e.target.matches?.("img.poster") && e.propertyName === "opacity") window.posterFades++;
      });
    });
    await p.getByRole("button", { name: `Open ${titleOf(7)}`, exact: true }).click();
    const video = p.locator(".clip-view video");
    await p.waitForFunction(() => window.posterFades >= 1);
    const log = await p.evaluate(() => window.posterLog);
    assert.deepEqual(log.filter((e) => e !== "frame"), ["gone"], "one change: the fade");
    assert.ok(log.indexOf("frame") >= 0 && log.indexOf("frame") < log.indexOf("gone"), `faded after a decoded frame: ${log}`);
    assert.equal(await p.evaluate(() => window.posterFades), 1);

    const time = () => video.evaluate((v) => [v.currentTime, v.paused]);
    await p.locator(".clip-view .player .picture").hover();
    await p.keyboard.press("ArrowLeft");
    assert.deepEqual(await time(), [0, true]);
    await p.keyboard.press("ArrowLeft");
    assert.deepEqual(await time(), [0, true], "Left at 0 stays 0");
    await p.keyboard.press("ArrowRight");
    const [t, paused] = await time();
    assert.ok(near(t, 1 / 60, 0.002) && paused, `one frame: ${t}`);
    assert.match(await p.locator(".clip-view h2.title").innerText(), new RegExp(titleOf(7)), "the clip stays");

    // Fullscreen: the controls lie over the picture, inside the screen; Escape
    // leaves fullscreen and nothing else.
    await p.getByRole("button", { name: "Enter fullscreen" }).click();
    await p.waitForFunction(() => document.fullscreenElement?.matches(".clip-view .player"));
    await p.mouse.move(400, 300);
    const screen = await p.evaluate(() => ({ width: innerWidth, height: innerHeight }));
    for (const name of ["Seek", "Exit fullscreen"]) {
      const control = await box(p.getByRole(name === "Seek" ? "slider" : "button", { name }));
      assert.ok(control.y >= 0 && control.y + control.height <= screen.height && control.x + control.width <= screen.width,
        `${name} at ${JSON.stringify(control)} in ${JSON.stringify(screen)}`);
    }
    await screenshotPixels(p, "player-fullscreen");
    await p.keyboard.press("Escape");
    await p.waitForFunction(() => !document.fullscreenElement);
    await p.getByRole("region", { name: "Clip view" }).waitFor();
    assert.match(await p.locator(".clip-view h2.title").innerText(), new RegExp(titleOf(7)), "the clip view stays open");

    // Hidden to the tray: paused; shown again: still paused.
    await p.getByRole("button", { name: "Play", exact: true }).first().click();
    await p.waitForFunction(() => !document.querySelector(".clip-view video").paused);
    await program.shellAction("close-window");
    await p.waitForFunction(() => document.querySelector(".clip-view video").paused);
    await p.evaluate(() => {
      window.shownAgain = false;
      window.addEventListener("torvex:frontend-visible", (e) => e.detail?.visible && (window.shownAgain = true));
    });
    await program.shellAction("tray-click");
    await p.waitForFunction(() => window.shownAgain);
    assert.equal(await video.evaluate((v) => v.paused), true);

    // Leaving the view releases the decoder of the element held here.
    const held = await video.elementHandle();
    await p.mouse.move(LIB_VIEWPORT.width - 20, LIB_VIEWPORT.height - 20);
    await p.keyboard.press("Escape");
    await p.getByRole("region", { name: "Library view" }).waitFor();
    assert.deepEqual(await held.evaluate((v) => [v.getAttribute("src"), v.readyState, v.isConnected]), [null, 0, false]);

    // A preview range of 2 to 5 s: starts at 2, holds at 5, play again restarts at 2.
    const src = await p.evaluate((path) => window.__TORVEX_SHELL__.assetUrl(path), join(lib.clips, `${clipId(8)}.mp4`));
    await p.evaluate((src) => (window.unmountPlayer = __torvexHarness.mountPlayer({ src, rangeStart: 2, rangeEnd: 5 })), src);
    const ranged = p.locator(".harness-player video");
    await p.waitForFunction(() => document.querySelector(".harness-player video").readyState >= 1);
    // Where each seek lands, read as it starts: no timing of the playback itself.
    // The player may already have moved to the range start on loading, before
    // the listener exists: then no seek comes and the start is where it stood.
    const stood = await ranged.evaluate((v) => {
      v.playbackRate = 2;
      window.seeks = [];
      v.addEventListener("seeking", () => window.seeks.push(v.currentTime));
      return v.currentTime;
    });
    const seeks = () => p.evaluate(() => window.seeks);
    const play = p.locator(".harness-player").getByRole("button", { name: "Play", exact: true }).first();
    await play.click();
    await p.waitForFunction(() => !document.querySelector(".harness-player video").paused);
    assert.equal((await seeks())[0] ?? stood, 2, "starts at 2 s");
    await p.waitForFunction(() => document.querySelector(".harness-player video").paused, null, { timeout: 15_000 });
    assert.equal(await ranged.evaluate((v) => v.currentTime), 5, "holds at 5 s");
    await play.click();
    await p.waitForFunction(() => !document.querySelector(".harness-player video").paused);
    // After the hold at 5 s, the next seek goes back to 2 s.
    await waitFor("the restart at 2 s", async () => {
      const all = await seeks();
      const hold = all.lastIndexOf(5);
      return hold >= 0 && all.length > hold + 1 && all[hold + 1] === 2;
    });
    await p.evaluate(() => window.unmountPlayer());
    await close();
  });

  // Last: it restarts the program in the same home.
  test("a 426 to the restore of the stored session shows the update screen at start", async () => {
    await program.stop();
    await cloud.control("fail", { method: "POST", path: "/v1/auth/refresh", status: 426, body: '{"minimum_version":"0.9.0"}' });
    program = await startProgram(home, { TORVEXD_API_URL: cloud.url, ...keyring.env });
    const { page: p, close } = await openPage(browser, program, { harness: true, viewport: LIB_VIEWPORT });
    const screen = p.locator(".update-required");
    await screen.getByRole("heading", { name: "Time to update Torvexd" }).waitFor();
    await screen.getByText("Needs 0.9.0, you have 0.8.0", { exact: true }).waitFor();
    assert.equal(await p.evaluate(() => __torvexHarness.app.stage), "checking");
    assert.equal(await p.getByRole("navigation", { name: "Main" }).count(), 0);
    await close();
  });
});
