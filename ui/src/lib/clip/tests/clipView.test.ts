// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { StorageLocation } from "../../backend/types";
import type { LibraryFilter } from "../../library/filter";
import { libClip } from "../../library/tests/clipFixture";
import {
  bitrateText,
  closedSheet,
  cloudBackupText,
  folderName,
  grabFlips,
  isWideStage,
  locationOf,
  navPosition,
  neighbourAfterRemoval,
  onThisPcText,
  type SheetState,
  sheetClose,
  sheetToggle,
  sheetWheel,
} from "../clipView";
import { socialUrl } from "../share";

const starredSort: LibraryFilter = { pill: "Starred", sort: "recent", game: null, query: "" };

describe("navPosition", () => {
  const clips = Array.from({ length: 6 }, (_, i) =>
    libClip(`c${i}`, { capturedAgeHours: i + 1, starred: i % 2 === 0 }),
  );

  it("walks the filtered, sorted list", () => {
    const pos = navPosition(clips, starredSort, "c2");
    expect(pos).toMatchObject({ ids: ["c0", "c2", "c4"], index: 1, total: 3, prevId: "c0", nextId: "c4", label: "Starred" });
    expect(pos.outsideFilter).toBe(false);
  });

  it("keeps an unstarred clip under Starred at its sorted place", () => {
    const unstarred = clips.map((c) => (c.id === "c2" ? { ...c, starred: false } : c));
    expect(navPosition(unstarred, starredSort, "c2")).toMatchObject({
      ids: ["c0", "c2", "c4"],
      index: 1,
      total: 3,
      outsideFilter: true,
    });
    // The oldest clip, unstarred, goes to the end.
    const last = clips.map((c) => (c.id === "c4" ? { ...c, starred: false } : c));
    expect(navPosition(last, starredSort, "c4")).toMatchObject({ ids: ["c0", "c2", "c4"], index: 2, nextId: null });
  });

  it("gives -1 and no neighbours for an unknown id", () => {
    expect(navPosition(clips, starredSort, "gone")).toMatchObject({ index: -1, prevId: null, nextId: null, total: 3 });
    expect(navPosition(clips, starredSort, null).index).toBe(-1);
  });
});

describe("the neighbour after a delete", () => {
  const list = ["a", "b", "c", "d"];
  it.each<[string, string[], string | null]>([
    ["b", ["a", "c", "d"], "c"],
    ["b", ["a", "d"], "d"],
    ["d", ["a", "b", "c"], "c"],
    ["d", ["a"], "a"],
    ["a", [], null],
    ["x", ["a"], null],
  ])("removing %s with %o left gives %s", (removed, left, want) => {
    expect(neighbourAfterRemoval(list, removed, (id) => left.includes(id))).toBe(want);
  });
});

const loc = (id: string, path: string): StorageLocation =>
  ({ id, path, label: `L ${id}`, isActive: false, isDefault: false, available: true }) as StorageLocation;

describe("storage location", () => {
  const locations = [loc("1", "C:\\Clips"), loc("2", "C:\\Clips\\Games\\"), loc("3", "/home/sam/Videos")];
  it.each<[string, string | null]>([
    ["C:\\Clips2\\a.mp4", null],
    ["c:/clips/a.mp4", "1"],
    ["C:\\CLIPS\\games\\b.mp4", "2"],
    ["/home/sam/Videos/x/y.mp4", "3"],
    ["C:\\Clips", null],
  ])("%s is in location %s", (path, want) => {
    expect(locationOf(path, locations)?.id ?? null).toBe(want);
  });

  it("reads Yes outside every location and Not on this PC without a file", () => {
    expect(onThisPcText(libClip("a", { localPath: "D:\\x\\a.mp4" }), locations)).toBe("Yes");
    expect(onThisPcText(libClip("a", { localPath: "C:\\Clips\\a.mp4" }), locations)).toBe("L 1");
    expect(onThisPcText(libClip("a", { local: false, localPath: null }), locations)).toBe("Not on this PC");
  });

  it.each([
    ["C:\\Clips\\Apex\\a.mp4", "Apex"],
    ["/home/sam/clips/a.mp4", "clips"],
    ["a.mp4", ""],
  ])("folder of %s is %s", (path, want) => {
    expect(folderName(path)).toBe(want);
  });
});

describe("facts", () => {
  it.each<[number, number, string | null]>([
    [50 * 1_000_000, 30, "13 Mbps"],
    [3_750_000, 30, "1.0 Mbps"],
    [37_500_000, 30, "10 Mbps"],
    [0, 30, null],
    [1000, 0, null],
    [1000, Number.NaN, null],
  ])("size %d over %d s is %s", (size, seconds, want) => {
    expect(bitrateText(size, seconds)).toBe(want);
  });

  it.each<[number, number, boolean]>([
    [1500, 900, true],
    [1499, 900, false],
    [1100, 523, true],
    [1100, 537, false],
    [1099, 100, false],
  ])("stage %d × %d wide: %s", (w, h, want) => {
    expect(isWideStage(w, h)).toBe(want);
  });
});

describe("cloud backup line", () => {
  const local = libClip("a");
  const saved = libClip("b", { cloudSaved: true });
  const uploading = { state: "uploading", bytesTotal: 200, bytesUploaded: 50 };
  it.each<[string, ReturnType<typeof libClip>, Parameters<typeof cloudBackupText>[1], string | null, string]>([
    ["backed up", saved, null, null, "Backed up"],
    ["failed, with its reason", local, { state: "failed", lastError: "upload failed: HTTP 500\nbody" }, null, "Failed: upload failed: HTTP 500"],
    ["failed without a reason", local, { state: "failed", lastError: null }, null, "Failed: the upload did not finish"],
    ["failed while paused stays failed", local, { state: "failed", lastError: "timed out" }, "recording_active", "Failed: timed out"],
    ["paused with its reason", local, uploading, "recognized_game_running", "Paused while a game is open"],
    ["uploading", local, uploading, null, "Backing up, 25%"],
    ["queued", local, { state: "queued" }, null, "Queued"],
    ["no job", local, null, null, "Not backed up"],
  ])("%s", (_name, clip, job, paused, want) => {
    expect(cloudBackupText(clip, job, paused)).toBe(want);
  });
});

describe("the details sheet", () => {
  const wheel = (s: SheetState, delta: number, at: number, bodyScrollTop = 0, contentFits = true) =>
    sheetWheel(s, { delta, at, bodyScrollTop, contentFits });

  it("opens on a flick and ignores its trailing events within 220 ms", () => {
    let s = wheel(closedSheet, 30, 1000);
    expect(s.open).toBe(false);
    s = wheel(s, 35, 1010);
    expect(s).toMatchObject({ open: true, spent: true });
    for (let t = 1100; t <= 1900; t += 200) s = wheel(s, -80, t); // each within 220 ms of the last
    expect(s.open).toBe(true);
  });

  it("starts a new gesture after a pause over 220 ms", () => {
    let s = wheel(closedSheet, 50, 0);
    s = wheel(s, 50, 221); // fresh: the distance restarts
    expect(s).toMatchObject({ open: false, distance: 50 });
    s = wheel(s, 10, 300);
    expect(s.open).toBe(true);
    s = wheel(s, -70, 600); // a fresh upward gesture closes it
    expect(s.open).toBe(false);
  });

  it("lets tall content scroll natively and closes when scrolling up at its top", () => {
    const open: SheetState = { ...closedSheet, open: true };
    expect(wheel(open, 100, 0, 0, false)).toMatchObject({ open: true, distance: 0 });
    expect(wheel(open, -100, 0, 40, false)).toMatchObject({ open: true, distance: 0 });
    expect(wheel(open, -60, 0, 0, false)).toMatchObject({ open: false, spent: true });
  });

  it("a change of direction restarts the distance", () => {
    let s = wheel(closedSheet, 50, 0);
    s = wheel(s, -5, 10);
    s = wheel(s, 50, 20);
    expect(s).toMatchObject({ open: false, distance: 50 });
  });

  it("toggle and close reset everything else", () => {
    const busy: SheetState = { open: false, distance: 40, lastWheelAt: 5, spent: true };
    expect(sheetToggle(busy)).toEqual({ ...closedSheet, open: true });
    expect(sheetClose(busy)).toBe(busy);
    expect(sheetClose({ ...busy, open: true })).toEqual(closedSheet);
  });
});

describe("grab handles", () => {
  it.each<["dock" | "sheet", number, boolean]>([
    ["dock", 0, true],
    ["dock", -40, true],
    ["dock", 5, true],
    ["dock", 6, false],
    ["sheet", 0, true],
    ["sheet", 40, true],
    ["sheet", -5, true],
    ["sheet", -6, false],
  ])("%s handle dragged %d px flips the sheet: %s", (handle, dy, want) => {
    expect(grabFlips(handle, dy)).toBe(want);
  });
});

describe("social addresses", () => {
  const intents = { x: "https://x.test/intent", reddit: "https://reddit.test/submit", bluesky: "https://bsky.test/compose" };
  const link = "https://share.test/c/abc?x=1";
  const title = "a&b #1?";

  it.each([
    ["x", { text: "a&b #1? —", url: link }],
    ["reddit", { url: link, title }],
    ["bluesky", { text: `a&b #1? — ${link}` }],
  ] as const)("%s carries exactly its parameters", (target, want) => {
    const url = new URL(socialUrl(target, title, link, intents));
    expect(url.origin + url.pathname).toBe(intents[target]);
    expect(url.hash).toBe("");
    expect(Object.fromEntries(url.searchParams)).toEqual(want);
  });
});
