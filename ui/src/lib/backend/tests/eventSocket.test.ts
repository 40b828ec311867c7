// The shell's injected script, run as the page runs it: its events socket
// comes back after a close with a growing pause, and every listener hears
// the events of the new socket.
import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShellBridge, ShellEvent } from "../shell";

const here = import.meta.url;
const source = readFileSync(
  decodeURIComponent(new URL("../../../../../app/src/bridge/shell_script.cpp", here).pathname),
  "utf8",
);
const script = source.slice(source.indexOf('R"JS(') + 5, source.lastIndexOf(')JS"'));

class FakeSocket {
  static all: FakeSocket[] = [];
  onopen: (() => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onmessage: ((m: { data: string }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  open() {
    this.onopen?.();
  }
  fail() {
    this.onerror?.({ type: "error" });
    this.onclose?.({ type: "close" });
  }
  close() {
    this.onclose?.({ type: "close" });
  }
  send(event: string, payload: unknown) {
    this.onmessage?.({ data: JSON.stringify({ event, payload }) });
  }
}

function latest(): FakeSocket {
  const socket = FakeSocket.all[FakeSocket.all.length - 1];
  if (!socket) throw new Error("no socket was opened");
  return socket;
}

describe("the shell script's events socket", () => {
  let shell: ShellBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    FakeSocket.all = [];
    vi.stubGlobal("WebSocket", FakeSocket);
    new Function(script)();
    shell = window.__TORVEX_SHELL__ as ShellBridge;
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    delete window.__TORVEX_SHELL__;
  });

  it("reconnects after a close with a bounded back-off and keeps every listener", async () => {
    const heard: string[] = [];
    const a = shell.listen("a", (e: ShellEvent) => heard.push(`a:${String(e.payload)}`));
    const b = shell.listen("b", (e: ShellEvent) => heard.push(`b:${String(e.payload)}`));
    latest().open();
    await Promise.all([a, b]);
    expect(FakeSocket.all).toHaveLength(1);

    latest().close();
    // Each failed try doubles the pause: 250 ms, 500 ms ... up to 10 s.
    const pauses = [250, 500, 1000, 2000, 4000, 8000, 10000, 10000];
    for (const pause of pauses) {
      const before = FakeSocket.all.length;
      await vi.advanceTimersByTimeAsync(pause - 1);
      expect(FakeSocket.all).toHaveLength(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(FakeSocket.all).toHaveLength(before + 1);
      latest().fail();
    }
    await vi.advanceTimersByTimeAsync(10000);
    latest().open();
    latest().send("a", 1);
    latest().send("b", 2);
    expect(heard).toEqual(["a:1", "b:2"]);

    // Once open again, the next close starts from the shortest pause.
    latest().close();
    const count = FakeSocket.all.length;
    await vi.advanceTimersByTimeAsync(250);
    expect(FakeSocket.all).toHaveLength(count + 1);
  });

  it("a listen whose socket cannot open rejects and keeps no handler; none left, no retry", async () => {
    const heard: unknown[] = [];
    const pending = shell.listen("a", (e: ShellEvent) => heard.push(e.payload));
    latest().fail();
    await expect(pending).rejects.toBeDefined();
    await vi.advanceTimersByTimeAsync(60000);
    expect(FakeSocket.all).toHaveLength(1);
    const again = shell.listen("a", (e: ShellEvent) => heard.push(e.payload));
    latest().open();
    await again;
    latest().send("a", "once");
    expect(heard).toEqual(["once"]);
  });
});
