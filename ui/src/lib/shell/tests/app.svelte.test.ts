// The page root signed in, through the store's test doors: what the browser
// suite checks once the account commands exist.

import { flushSync, mount, unmount } from "svelte";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import App from "../../../App.svelte";
import type { FakeShell } from "../../backend/tests/fakeShell";
import { removeFakeShell } from "../../backend/tests/fakeShell";
import { app } from "../../store/index.svelte";
import { clipRecord, nativeShell, settle } from "../../store/tests/fixture";

const press = (key: string, init: KeyboardEventInit = { ctrlKey: true }) => {
  window.dispatchEvent(new KeyboardEvent("keydown", { key, cancelable: true, ...init }));
  flushSync();
};
const region = (name: string) => document.querySelector(`[aria-label="${name}"]`);
const button = (name: string) =>
  [...document.querySelectorAll("button")].find(
    (b) => (b.getAttribute("aria-label") ?? b.textContent?.trim()) === name,
  ) as HTMLButtonElement | undefined;

describe("the signed-in page", () => {
  let shell: FakeShell;
  let root: ReturnType<typeof mount>;

  // One shell for the page's one store: its listeners stay registered.
  beforeAll(() => {
    shell = nativeShell();
  });
  afterAll(() => removeFakeShell());
  beforeEach(async () => {
    root = mount(App, { target: document.body, props: { start: false } });
    app.user = { id: "u1", email: "sam@example.com" } as typeof app.user;
    app.stage = "app";
    app.view = "library";
    await settle();
  });
  afterEach(() => {
    unmount(root);
    document.body.innerHTML = "";
    app.stage = "checking";
  });

  it("binds the view shortcuts and shows the empty clip screen", () => {
    press("2");
    expect(region("Nothing to inspect yet")?.querySelector("kbd")?.textContent).toBe("F8");
    button("Recording settings")!.click();
    flushSync();
    expect([app.view, app.settingsSection]).toEqual(["settings", "recording"]);
    for (const from of ["1", "2"]) {
      press(from);
      press("3");
      expect(region("Settings")).not.toBeNull();
    }
    press("4");
    expect(app.view).toBe("settings");
    app.view = "editor";
    flushSync();
    expect(region("Nothing to edit yet")).not.toBeNull();
  });

  it("names the account by its handle and searches from settings into the library", async () => {
    shell.answers.set("list_clips", () => [clipRecord("a"), clipRecord("b")]);
    await app.hydrateLibrary();
    flushSync();
    expect(button("sam")).toBeDefined();
    app.view = "settings";
    flushSync();
    const search = document.querySelector<HTMLInputElement>('input[aria-label="Search clips and games"]')!;
    search.value = "c";
    search.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    expect([app.view, app.searchQuery]).toEqual(["library", "c"]);
  });

  it("gives the clip view the first clip when the selected one left the list", async () => {
    shell.answers.set("list_clips", () => [clipRecord("a"), clipRecord("b")]);
    await app.hydrateLibrary();
    app.selectedClipId = "gone";
    app.view = "inspector";
    flushSync();
    expect(region("Clip view")?.textContent).toContain("Clip a");
  });

  it("shows the band pill while recording; it opens the one popover", async () => {
    const events = shell.handlers.get("torvex://recording-status");
    expect(events?.length).toBeGreaterThan(0);
    shell.emit("torvex://recording-status", {
      active: true,
      source_id: "wgc://monitor/1",
      started_at: "2026-11-03T12:00:00Z",
      mode: "screen",
      buffered_seconds: 12.6,
    });
    flushSync();
    const pill = button("Recording Display 1. Open recording controls")!;
    expect(button("Recording Display 1, last 0:13 ready to clip. Open recording controls")).toBeDefined();
    pill.click();
    flushSync();
    expect(document.querySelectorAll('[role="dialog"][aria-label="Recording controls"]')).toHaveLength(1);
    press("Escape", {});
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });

  it("raises the backup prompt before the Storage Sense dialog", () => {
    app.showBackupOnboarding = true;
    app.showStorageSense = true;
    flushSync();
    const dialog = (slot: string) => document.querySelector(`[role="dialog"][data-slot="${slot}"]`);
    expect([dialog("Backup prompt") !== null, dialog("Storage Sense dialog") !== null]).toEqual([true, false]);
    app.showBackupOnboarding = false;
    flushSync();
    expect(dialog("Storage Sense dialog")).not.toBeNull();
    app.showStorageSense = false;
  });
});
