// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PreviewDelay } from "../preview";

describe("the delayed cloud preview", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("starts nothing while arrowing 300 ms apart, and one preview 400 ms after stopping", () => {
    const started: string[] = [];
    const delay = new PreviewDelay((id) => started.push(id));
    for (const id of ["c1", "c2", "c3", "c4", "c5"]) {
      delay.show(id);
      vi.advanceTimersByTime(300);
    }
    expect(started).toEqual([]);
    delay.show("c6");
    vi.advanceTimersByTime(399);
    expect(started).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(started).toEqual(["c6"]);
    delay.show("c6"); // the same clip again does not restart it
    vi.advanceTimersByTime(1_000);
    expect(started).toEqual(["c6"]);
    delay.show("c7");
    delay.dispose();
    vi.advanceTimersByTime(1_000);
    expect(started).toEqual(["c6"]);
  });
});
