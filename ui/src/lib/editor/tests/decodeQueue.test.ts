// @vitest-environment node
import { describe, expect, it } from "vitest";
import { held, type Held } from "../../store/tests/fixture";
import { DecodeQueue, type DecodeJob } from "../decodeQueue";

interface Bitmap {
  closed: boolean;
}

function jobs(queue: DecodeQueue) {
  const started: string[] = [];
  const answers = new Map<string, Held<Bitmap[]>>();
  const accepted: string[] = [];
  const discarded: Bitmap[] = [];
  const add = (key: string) => {
    const job: DecodeJob<Bitmap[]> = {
      key,
      run: () => {
        started.push(key);
        const h = held<Bitmap[]>();
        answers.set(key, h);
        return h.promise;
      },
      accept: () => accepted.push(key),
      discard: (bitmaps) => {
        for (const b of bitmaps) b.closed = true;
        discarded.push(...bitmaps);
      },
    };
    return queue.enqueue(job);
  };
  const finish = async (key: string, result: Bitmap[] = [{ closed: false }]) => {
    answers.get(key)!.resolve(result);
    await Promise.resolve();
    await Promise.resolve();
  };
  return { started, accepted, discarded, add, finish };
}

describe("the decode queue", () => {
  it("runs at most two jobs and each key once", async () => {
    const q = new DecodeQueue(() => false);
    const j = jobs(q);
    expect(["a", "b", "c", "a"].map(j.add)).toEqual([true, true, true, false]);
    expect(j.started).toEqual(["a", "b"]);
    await j.finish("b");
    expect(j.started).toEqual(["a", "b", "c"]);
    expect(q.runningCount).toBe(2);
    expect(j.add("b")).toBe(false);
  });

  it("starts nothing while recording; queued jobs start after the stop", async () => {
    let recording = true;
    const q = new DecodeQueue(() => recording);
    const j = jobs(q);
    j.add("film:imp-1");
    expect(j.started).toEqual([]);
    q.pump();
    expect(j.started).toEqual([]);
    recording = false;
    q.pump();
    expect(j.started).toEqual(["film:imp-1"]);
    // A job already running finishes while a new recording runs.
    recording = true;
    await j.finish("film:imp-1");
    expect(j.accepted).toEqual(["film:imp-1"]);
  });

  it("drops a result that comes after close or a clip change and closes its bitmaps", async () => {
    const q = new DecodeQueue(() => false);
    const j = jobs(q);
    j.add("a");
    j.add("b");
    j.add("c");
    q.reset();
    const late = { closed: false };
    await j.finish("a", [late]);
    // The queued job of the old clip never starts.
    expect(j.started).toEqual(["a", "b"]);
    expect(j.accepted).toEqual([]);
    expect(late.closed).toBe(true);
    // The new clip may decode the same key again.
    expect(j.add("a")).toBe(true);
    q.close();
    const later = { closed: false };
    await j.finish("b", [later]);
    expect(later.closed).toBe(true);
    expect(j.add("d")).toBe(false);
    expect(j.accepted).toEqual([]);
  });
});
