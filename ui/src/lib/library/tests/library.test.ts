// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  countText,
  deleteQuestion,
  filterAndSort,
  filterLabel,
  footerText,
  groupClips,
  type LibraryFilter,
  moveText,
  selectionSizeText,
} from "../filter";
import { columnsFor, windowRange } from "../grid";
import { libClip, NOW } from "./clipFixture";

const base: LibraryFilter = { pill: "All", sort: "recent", game: null, query: "" };
const f = (over: Partial<LibraryFilter>): LibraryFilter => ({ ...base, ...over });

describe("columnsFor", () => {
  it.each([
    [0, 300, 20, 1],
    [-5, 300, 20, 1],
    [1000, 0, 20, 1],
    [200, 300, 20, 1],
    [619, 300, 20, 1],
    [620, 300, 20, 2],
    [1600, 300, 20, 5],
  ])("width %d, min %d, gap %d → %d", (w, min, gap, want) => {
    expect(columnsFor(w, min, gap)).toBe(want);
  });
});

describe("windowRange", () => {
  const input = { count: 1000, columns: 4, pitch: 300, overscan: 2, viewTop: 37_500, viewHeight: 900, rowGap: 20, keep: -1 };

  it("renders the rows in view plus overscan and keeps the full height", () => {
    const r = windowRange(input);
    expect(r).toMatchObject({ startRow: 123, endRow: 130, padTop: 36_900, padBottom: 36_000, total: 74_980 });
    expect([r.firstIndex, r.endIndex]).toEqual([492, 520]);
    // Rendered rows are (end − start) × pitch − gap tall, so the parts add up to the total.
    expect(r.padTop + (r.endRow - r.startRow) * 300 - 20 + r.padBottom).toBe(r.total);
  });

  it("widens the range to a kept index far away", () => {
    expect(windowRange({ ...input, keep: 5 })).toMatchObject({ startRow: 1, endRow: 130, padTop: 300 });
    expect(windowRange({ ...input, keep: 999 })).toMatchObject({ startRow: 123, endRow: 250, padBottom: 0 });
    // A kept index outside the list is ignored.
    expect(windowRange({ ...input, keep: 1000 })).toMatchObject({ startRow: 123, endRow: 130 });
  });

  it.each([
    ["no items", { count: 0 }, { rows: 0, padTop: 0, padBottom: 0, total: 0, endIndex: 0 }],
    ["scrolled past the end", { viewTop: 1e9 }, { startRow: 250, endRow: 250, padBottom: 0 }],
    ["above the grid", { viewTop: -5_000 }, { startRow: 0, endRow: 0, padTop: 0 }],
    ["zero columns and pitch", { count: 3, columns: 0, pitch: 0, viewTop: 0 }, { rows: 3, startRow: 0, endRow: 3 }],
  ])("%s", (_name, over, want) => {
    expect(windowRange({ ...input, ...over })).toMatchObject(want);
  });
});

describe("filterAndSort", () => {
  const clips = [
    libClip("a", { title: "Clutch APEX play", game: "Valorant", capturedAgeHours: 3, size: "1.50 GB", sizeBytes: 1.5 * 2 ** 30, duration: "01:05", starred: true }),
    libClip("b", { title: "Ace", game: "Apex Legends", capturedAgeHours: 1, size: "20 MB", sizeBytes: 20.4 * 2 ** 20, duration: "00:59", shareCount: 2 }),
    libClip("c", { title: "Épic win", game: "Rocket League", capturedAgeHours: 2, size: "20 MB", sizeBytes: 19.6 * 2 ** 20, duration: "10:00", cloudSaved: true }),
    libClip("d", { title: "Odd", game: "Valorant", capturedAgeHours: 2, size: "bad", sizeBytes: Number.NaN, duration: "?", starred: true, cloudSaved: true }),
  ];
  const ids = (filter: LibraryFilter) => filterAndSort(clips, filter).map((c) => c.id);

  it.each<[string, Partial<LibraryFilter>, string[]]>([
    ["all, most recent (ties keep list order)", {}, ["b", "c", "d", "a"]],
    ["starred", { pill: "Starred" }, ["d", "a"]],
    ["shared", { pill: "Shared" }, ["b"]],
    ["backed up", { pill: "Backed up" }, ["c", "d"]],
    ["a game", { game: "Valorant" }, ["d", "a"]],
    ["search in title or game, trimmed, any case", { query: " APEX " }, ["b", "a"]],
    ["search with a pill", { query: "apex", pill: "Starred" }, ["a"]],
    ["search ignores accents in the clip", { query: "epic" }, ["c"]],
    ["search ignores accents in the query", { query: "rócket" }, ["c"]],
    ["no match", { query: "zzz" }, []],
    ["oldest", { sort: "oldest" }, ["a", "c", "d", "b"]],
    // b and c both read "20 MB": the bytes order them.
    ["largest by bytes; unknown size as 0", { sort: "largest" }, ["a", "b", "c", "d"]],
    ["smallest by bytes", { sort: "smallest" }, ["d", "c", "b", "a"]],
    ["longest reads mm:ss", { sort: "longest" }, ["c", "a", "b", "d"]],
  ])("%s", (_name, over, want) => {
    expect(ids(f(over))).toEqual(want);
  });
});

describe("labels and texts", () => {
  it.each<[Partial<LibraryFilter>, string]>([
    [{}, ""],
    [{ pill: "Starred" }, "Starred"],
    [{ pill: "Backed up", game: "Apex Legends", query: " apex ", sort: "largest" }, "Backed up, Apex Legends, “apex”, Largest first"],
    [{ sort: "oldest" }, "Oldest first"],
  ])("filter label of %o is %s", (over, want) => {
    expect(filterLabel(f(over))).toBe(want);
  });

  it.each<[number, Partial<LibraryFilter>, string]>([
    [1, {}, "1 clip"],
    [3, { query: "apex" }, "3 clips matching “apex”"],
    [2, { pill: "Starred", game: "Valorant" }, "2 starred Valorant clips"],
    [1, { pill: "Backed up" }, "1 backed-up clip"],
    [4, { pill: "Shared" }, "4 shared clips"],
  ])("count %d with %o reads %s", (n, over, want) => {
    expect(countText(n, f(over))).toBe(want);
  });

  it("footer counts this week with the most frequent game, ties to the library's order", () => {
    expect(footerText([], NOW)).toBe("0 clips saved this week.");
    expect(footerText([libClip("a", { game: "Apex" })], NOW)).toBe("1 clip saved this week, mostly Apex.");
    const tie = [
      libClip("a", { game: "Rocket League" }),
      libClip("b", { game: "Apex" }),
      libClip("c", { game: "Apex" }),
      libClip("d", { game: "Rocket League" }),
      libClip("old", { game: "Apex", capturedAgeHours: 24 * 30 }),
    ];
    expect(footerText(tie, NOW)).toBe("4 clips saved this week, mostly Rocket League.");
  });

  it("selection size, delete question and move text", () => {
    expect(selectionSizeText([libClip("a", { size: "600 MB" }), libClip("b", { size: "424 MB" })])).toBe("1.00 GB");
    expect(selectionSizeText([libClip("a", { size: "12 MB" }), libClip("b", { size: "0.4 MB" })])).toBe("12 MB");
    expect(deleteQuestion([libClip("a"), libClip("b")])).toBe("Delete 2 clips? This can’t be undone.");
    expect(deleteQuestion([libClip("a", { cloudSaved: true })])).toBe(
      "Delete 1 clip and their cloud copies? This can’t be undone.",
    );
    expect(moveText(1, "Games drive")).toBe("Moving 1 clip to Games drive…");
    expect(moveText(3, null)).toBe("Moving 3 clips to the new location…");
  });
});

describe("groupClips", () => {
  const day = 24;
  const clips = [libClip("t", { capturedAgeHours: 1 }), libClip("e", { capturedAgeHours: 30 * day }), libClip("w", { capturedAgeHours: 3 * day })];

  it("splits time sorts into day sections, reversed for oldest, leaving empty ones out", () => {
    const recent = groupClips(filterAndSort(clips, base), "recent", NOW);
    expect(recent.map((g) => [g.heading, g.clips.map((c) => c.id)])).toEqual([
      ["Today", ["t"]],
      ["This week", ["w"]],
      ["Earlier", ["e"]],
    ]);
    const oldest = groupClips(filterAndSort(clips, f({ sort: "oldest" })), "oldest", NOW);
    expect(oldest.map((g) => g.heading)).toEqual(["Earlier", "This week", "Today"]);
    expect(oldest[0]!.clips[0]!.id).toBe("e");
  });

  it.each([
    ["largest", "Largest clips"],
    ["smallest", "Smallest clips"],
    ["longest", "Longest clips"],
  ] as const)("%s is one flat list under %s", (sort, heading) => {
    expect(groupClips(clips, sort, NOW)).toEqual([{ heading, clips }]);
    expect(groupClips([], sort, NOW)).toEqual([]);
  });
});
