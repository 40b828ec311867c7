// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Autosave } from "../autosave";
import { EditHistory, HISTORY_LIMIT } from "../history";

describe("edit history", () => {
  let now = 0;
  const history = () => new EditHistory<string>("v0", () => now);
  beforeEach(() => (now = 0));

  it("coalesces a burst of one kind and splits on pauses and on a change of kind", () => {
    const h = history();
    // Word by word, each pause under 600 ms: one step.
    for (const [at, v] of [[0, "a"], [500, "ab"], [1050, "abc"], [1600, "abcd"]] as const) {
      now = at;
      h.record(v, "text");
    }
    expect(h.undoDepth).toBe(1);
    // A slider within 400 ms of the typing is a second step.
    now = 1700;
    h.record("slider1", "other");
    now = 1900;
    h.record("slider2", "other");
    expect(h.undoDepth).toBe(2);
    // A pause longer than the window starts a third.
    now = 2400;
    h.record("slider3", "other");
    expect(h.undoDepth).toBe(3);
    expect(h.undo("slider3")).toBe("slider2");
    expect(h.undo("slider2")).toBe("abcd");
    expect(h.undo("abcd")).toBe("v0");
    expect(h.undo("v0")).toBeNull();
  });

  it("keeps the last 200 steps, and a new edit after undo clears redo", () => {
    const h = history();
    for (let i = 1; i <= HISTORY_LIMIT + 1; i++) {
      now = i * 1000;
      h.record(`v${i}`, "other");
    }
    expect(h.undoDepth).toBe(HISTORY_LIMIT);
    let current = `v${HISTORY_LIMIT + 1}`;
    for (let v = h.undo(current); v !== null; v = h.undo(current)) current = v;
    // v0 was the oldest and fell off.
    expect(current).toBe("v1");
    expect(h.redo(current)).toBe("v2");
    now += 10_000;
    h.record("fresh", "other");
    expect(h.canRedo).toBe(false);
    expect(h.undo("fresh")).toBe("v2");
  });

  it("does not record programmatic swaps, and endBurst forces a new step", () => {
    const h = history();
    h.swap("restored");
    expect(h.undoDepth).toBe(0);
    h.record("t1", "text");
    h.endBurst();
    now = 10;
    h.record("t2", "text");
    expect(h.undo("t2")).toBe("t1");
    expect(h.undo("t1")).toBe("restored");
  });
});

describe("autosave", () => {
  const saves: [string, string][] = [];
  const warnings: string[] = [];
  const logs: string[] = [];
  let answer: () => Promise<void> = () => Promise.resolve();
  const make = () =>
    new Autosave<{ v: number }>({
      save: (id, json) => {
        saves.push([id, json]);
        return answer();
      },
      serialize: (p) => JSON.stringify(p),
      warn: (m) => warnings.push(m),
      log: (m) => logs.push(m),
    });

  beforeEach(() => {
    vi.useFakeTimers();
    saves.length = 0;
    warnings.length = 0;
    logs.length = 0;
    answer = () => Promise.resolve();
  });
  afterEach(() => vi.useRealTimers());

  it("saves once, one second after the last change", () => {
    const a = make();
    const base = { v: 0 };
    a.enable(base);
    a.changed("c1", base);
    for (let v = 1; v <= 3; v++) {
      a.changed("c1", { v });
      vi.advanceTimersByTime(900);
    }
    expect(saves).toEqual([]);
    vi.advanceTimersByTime(100);
    expect(saves).toEqual([["c1", '{"v":3}']]);
    vi.advanceTimersByTime(5000);
    expect(saves).toHaveLength(1);
  });

  it("a flush on a switch within the second saves under the old id", () => {
    const a = make();
    a.enable({ v: 0 });
    a.changed("old", { v: 1 });
    vi.advanceTimersByTime(300);
    a.flush();
    a.disable();
    a.changed("new", { v: 2 });
    vi.advanceTimersByTime(2000);
    expect(saves).toEqual([["old", '{"v":1}']]);
  });

  it("does nothing while off; the first-load fit only moves the baseline", () => {
    const a = make();
    const fitted = { v: 1 };
    a.changed("c1", fitted);
    a.enable({ v: 0 });
    a.moveBaseline(fitted);
    a.changed("c1", fitted);
    vi.advanceTimersByTime(2000);
    expect(saves).toEqual([]);
  });

  it("warns once per streak of failures", async () => {
    const a = make();
    a.enable({ v: 0 });
    answer = () => Promise.reject("disk full");
    for (const v of [1, 2]) {
      a.changed("c1", { v });
      vi.advanceTimersByTime(1000);
      await vi.runAllTimersAsync();
    }
    expect(warnings).toEqual(["Couldn't save your edits: disk full"]);
    expect(logs).toEqual(["[editor] project save failed for c1: disk full"]);
    answer = () => Promise.resolve();
    a.changed("c1", { v: 3 });
    await vi.advanceTimersByTimeAsync(1000);
    answer = () => Promise.reject("disk full");
    a.changed("c1", { v: 4 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(warnings).toHaveLength(2);
  });
});
