import { flushSync, mount, unmount } from "svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import ToastHost from "../ToastHost.svelte";
import {
  dismissToast,
  pushInternalToast,
  pushToast,
  runToastAction,
  toasts,
} from "../toasts.svelte";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  for (const t of [...toasts]) dismissToast(t.id);
  vi.useRealTimers();
});

describe("pushToast", () => {
  it("replaces a toast with the same id; the first push's timer removes it", () => {
    pushToast({ id: "guard", message: "one" });
    vi.advanceTimersByTime(400);
    pushToast({ id: "guard", message: "two" });
    vi.advanceTimersByTime(400);
    pushToast({ id: "guard", message: "three", tone: "warning" });
    expect(toasts.map((t) => [t.id, t.message, t.tone])).toEqual([["guard", "three", "warning"]]);
    vi.advanceTimersByTime(4_500 - 800 - 1);
    expect(toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(toasts).toHaveLength(0);
  });

  it("keeps an action toast 9 s; running the action removes it at once", () => {
    const run = vi.fn();
    const first = pushToast({ message: "Saved", action: { label: "Undo", run } });
    const second = pushToast({ message: "Moved", action: { label: "Open", run } });
    vi.advanceTimersByTime(8_999);
    expect(toasts.map((t) => t.id)).toEqual([first, second]);
    runToastAction(toasts[0]!);
    expect(run).toHaveBeenCalledOnce();
    expect(toasts.map((t) => t.id)).toEqual([second]);
    vi.advanceTimersByTime(1);
    expect(toasts).toHaveLength(0);
  });

  interface DurationCase {
    durationMs: number | undefined;
    goneAfter: number | null;
  }
  const durations: DurationCase[] = [
    { durationMs: undefined, goneAfter: 4_500 },
    { durationMs: 1_000, goneAfter: 1_000 },
    { durationMs: 0, goneAfter: null },
    { durationMs: -5, goneAfter: null },
  ];
  it.each(durations)("duration $durationMs", ({ durationMs, goneAfter }) => {
    const request = durationMs === undefined ? { message: "m" } : { message: "m", durationMs };
    const id = pushToast(request);
    vi.advanceTimersByTime((goneAfter ?? 60_000) - 1);
    expect(toasts.some((t) => t.id === id)).toBe(true);
    vi.advanceTimersByTime(1);
    expect(toasts.some((t) => t.id === id)).toBe(goneAfter === null);
    dismissToast(id);
  });

  it("numbers ids apart for screens and the store, newest last", () => {
    const a = pushToast({ message: "a" });
    const b = pushInternalToast({ message: "b" });
    const c = pushToast({ message: "c" });
    expect(a).toMatch(/^toast-\d+$/);
    expect(b).toMatch(/^internal-\d+$/);
    expect(c).not.toBe(a);
    expect(toasts.map((t) => t.message)).toEqual(["a", "b", "c"]);
  });
});

describe("ToastHost", () => {
  it("announces toasts politely, names the tone icon, runs the action and dismisses", () => {
    const target = document.createElement("div");
    document.body.append(target);
    const host = mount(ToastHost, { target });
    const run = vi.fn();
    pushToast({ message: "Clip saved", tone: "success" });
    pushToast({ message: "Update ready", action: { label: "Restart", run } });
    flushSync();

    const region = target.querySelector("[aria-live]")!;
    expect(region.getAttribute("aria-live")).toBe("polite");
    const icons = [...target.querySelectorAll(".icon")].map((i) => i.getAttribute("aria-label"));
    expect(icons).toEqual(["Done", "Info"]);

    const restart = [...target.querySelectorAll("button")].find(
      (b) => b.textContent?.trim() === "Restart",
    )!;
    restart.click();
    flushSync();
    expect(run).toHaveBeenCalledOnce();
    expect(region.textContent).not.toContain("Update ready");

    (target.querySelector('[aria-label="Dismiss notification"]') as HTMLButtonElement).click();
    flushSync();
    expect(region.textContent).not.toContain("Clip saved");
    unmount(host);
    target.remove();
  });
});
