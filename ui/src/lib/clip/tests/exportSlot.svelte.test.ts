// The clip view with an export dialog in its slot: "Export a copy…" opens it
// instead of the quick copy, and the view's keys wait until it closes.

import { createRawSnippet, flushSync, mount, unmount } from "svelte";
import { afterAll, beforeAll, expect, it, vi } from "vitest";
import { type FakeShell, removeFakeShell } from "../../backend/tests/fakeShell";
import { app } from "../../store/index.svelte";
import { clipRecord, nativeShell, settle } from "../../store/tests/fixture";
import ClipView from "../ClipView.svelte";

let shell: FakeShell;
beforeAll(() => {
  shell = nativeShell();
  // jsdom has no media pipeline.
  vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
  // A measured stage of 0 px: the narrow layout, whose sheet carries "Export a copy…".
  vi.stubGlobal(
    "ResizeObserver",
    class {
      constructor(private readonly callback: () => void) {}
      observe() {
        this.callback();
      }
      disconnect() {}
    },
  );
});
afterAll(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  removeFakeShell();
});

it("opens the export dialog slot and holds the arrow keys while it is open", async () => {
  const records = ["e1", "e2"].map((id, i) =>
    clipRecord(id, { created_at: new Date(Date.now() - (i + 1) * 60_000).toISOString() }),
  );
  shell.answers.set("list_clips", () => records);
  app.libraryLoaded = false;
  await app.hydrateLibrary();
  app.selectedClipId = "e1";
  let close: (() => void) | undefined;
  const exportDialog = createRawSnippet((id: () => string, done: () => () => void) => ({
    render: () => `<div role="dialog" aria-label="Export ${id()}"></div>`,
    setup: () => {
      close = done();
    },
  }));
  const target = document.createElement("div");
  document.body.append(target);
  const view = mount(ClipView, { target, props: { clip: app.clips[0]!, exportDialog } });
  flushSync();
  const key = (k: string) => {
    window.dispatchEvent(new KeyboardEvent("keydown", { key: k, cancelable: true }));
    flushSync();
  };

  const exportButton = [...target.querySelectorAll("button")].find((b) => b.textContent === "Export a copy…");
  exportButton!.click();
  flushSync();
  expect(target.querySelector('[aria-label="Export e1"]')).not.toBeNull();
  key("ArrowRight");
  expect(app.selectedClipId).toBe("e1");
  close!();
  flushSync();
  expect(target.querySelector('[role="dialog"][aria-label^="Export"]')).toBeNull();
  key("ArrowRight");
  expect(app.selectedClipId).toBe("e2");
  await settle();
  expect(shell.named("save_exported_clip")).toEqual([]);
  unmount(view);
  target.remove();
});
