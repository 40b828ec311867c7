// The library and clip views on the page root, driven through the store's
// test doors and the fake shell.

import { flushSync, mount, unmount } from "svelte";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import App from "../../../App.svelte";
import { type FakeShell, removeFakeShell } from "../../backend/tests/fakeShell";
import { app } from "../../store/index.svelte";
import { clipRecord, nativeShell, settle } from "../../store/tests/fixture";
import { toasts } from "../../toasts/toasts.svelte";
import { libraryState } from "../state.svelte";

const region = (name: string) => document.querySelector(`[aria-label="${name}"]`);
const buttons = (name: string) =>
  [...document.querySelectorAll("button, [role=button]")].filter(
    (b) => (b.getAttribute("aria-label") ?? b.textContent?.trim()) === name,
  ) as HTMLElement[];
const button = (name: string) => buttons(name)[0];
const click = (el: HTMLElement | undefined, init: MouseEventInit = {}) => {
  expect(el).toBeDefined();
  el!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ...init }));
  flushSync();
};
const key = (k: string) => {
  window.dispatchEvent(new KeyboardEvent("keydown", { key: k, cancelable: true }));
  flushSync();
};
const text = () => document.body.textContent ?? "";

// 14 clips an hour apart, c01 newest; all but c05 and c09 starred; three Apex ones.
const ids = Array.from({ length: 14 }, (_, i) => `c${String(i + 1).padStart(2, "0")}`);
const starredIds = ids.filter((id) => id !== "c05" && id !== "c09");

describe("the library and clip views", () => {
  let shell: FakeShell;
  let root: ReturnType<typeof mount>;
  let records: Record<string, ReturnType<typeof clipRecord>>;

  beforeAll(() => {
    Object.defineProperty(window, "innerWidth", { value: 1600, configurable: true });
    // Eight in the evening: the fourteen hours of clips before it are all today.
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 5, 15, 20, 0, 0));
    app.now = Date.now();
    shell = nativeShell();
  });
  afterAll(() => {
    removeFakeShell();
    vi.useRealTimers();
  });

  beforeEach(async () => {
    records = Object.fromEntries(
      ids.map((id, i) => [
        id,
        clipRecord(id, {
          title: `Clip ${id}`,
          source_name: ["c02", "c07", "c11"].includes(id) ? "Apex Legends" : "Valorant",
          created_at: new Date(Date.now() - (i + 1) * 3_600_000).toISOString(),
          starred: starredIds.includes(id),
        }),
      ]),
    );
    shell.answers.set("list_clips", () => Object.values(records));
    shell.answers.set("update_clip_meta", (args) => {
      const { id, ...change } = args as { id: string; starred?: boolean; title?: string };
      records[id] = { ...records[id]!, ...change };
      return records[id];
    });
    shell.answers.set("delete_clip", (args) => {
      delete records[(args as { id: string }).id];
    });
    libraryState.reset();
    app.searchQuery = "";
    app.libraryGameFilter = null;
    app.clearSelection();
    app.selectedClipId = null;
    root = mount(App, { target: document.body, props: { start: false } });
    app.user = { id: "u1", email: "sam@example.com" } as typeof app.user;
    app.stage = "app";
    app.view = "library";
    app.libraryLoaded = false;
    await app.hydrateLibrary();
    await settle();
    // The backup prompt would hold the arrow keys.
    app.showBackupOnboarding = false;
    app.showStorageSense = false;
    flushSync();
  });
  afterEach(() => {
    unmount(root);
    document.body.innerHTML = "";
    app.stage = "checking";
    toasts.splice(0);
  });

  it("searches title and game, hiding the hero, and sorts by size into one flat list", async () => {
    expect(region("Latest clip")?.textContent).toContain("Clip c01");
    app.searchQuery = " APEX ";
    flushSync();
    expect(region("Latest clip")).toBeNull();
    expect(text()).toContain("3 clips matching “APEX”");
    expect([...document.querySelectorAll("[aria-label^='Open Clip']")].map((t) => t.getAttribute("aria-label"))).toEqual([
      "Open Clip c02",
      "Open Clip c07",
      "Open Clip c11",
    ]);
    app.searchQuery = "";
    click(button("Most recent"));
    click(button("Largest first"));
    expect([...document.querySelectorAll(".group h3")].map((h) => h.textContent)).toEqual(["Largest clips"]);
    click(button("Largest first"));
    click(button("Oldest first"));
    expect(document.querySelector(".group h3")?.textContent).toBe("Today");
    expect(document.querySelector("[aria-label^='Open Clip']")?.getAttribute("aria-label")).toBe("Open Clip c14");
  });

  it("shift-click selects without opening; deleting two asks first; one location has no Move to", async () => {
    click(document.querySelector<HTMLElement>("[aria-label='Open Clip c03']")!, { shiftKey: true });
    expect([app.view, [...app.selectedIds]]).toEqual(["library", ["c03"]]);
    click(document.querySelector<HTMLElement>("[aria-label='Select Clip c04']")!);
    expect(text()).toContain("2 selected");
    expect(button("Move to")).toBeUndefined();
    click(region("Selection")!.querySelector<HTMLElement>(".danger")!);
    expect(text()).toContain("Delete 2 clips? This can’t be undone.");
    click(button("Delete"));
    await settle();
    expect(shell.named("delete_clip").map((c) => c.args)).toEqual([{ id: "c03" }, { id: "c04" }]);
    expect(app.clips.map((c) => c.id)).not.toContain("c03");
    expect(app.isSelectMode).toBe(false);
  });

  it("counts within the library's filter, keeps an unstarred clip in place, and walks with the arrows", async () => {
    libraryState.pill = "Starred";
    click(document.querySelector<HTMLElement>("[aria-label='Open Clip c03']")!);
    expect(app.view).toBe("inspector");
    const position = () => document.querySelector(".position")?.textContent?.replace(/\s+/g, " ").trim();
    expect(position()).toBe("3 of 12 Starred");
    await app.toggleStar(["c03"]);
    await settle();
    expect(position()).toBe("3 of 12 Starred");
    key("ArrowRight");
    expect(app.selectedClipId).toBe("c04");
    expect(position()).toBe("3 of 11 Starred");
    key("ArrowLeft");
    expect(app.selectedClipId).toBe("c02");
    // Escape goes back to the library with the same pill.
    key("Escape");
    expect([app.view, libraryState.pill]).toEqual(["library", "Starred"]);
  });

  it("deleting the last clip moves to the one before; the only one goes back to the library", async () => {
    app.openClip("c14");
    flushSync();
    click(button("Delete clip"));
    expect(text()).toContain("Delete this clip? This can't be undone.");
    click(button("Delete"));
    await settle();
    expect(app.selectedClipId).toBe("c13");

    app.searchQuery = "c13";
    flushSync();
    click(button("Delete clip"));
    click(button("Delete"));
    await settle();
    expect(app.view).toBe("library");
  });

  it("moves a clip to another location and says so only when it landed there", async () => {
    const loc = (id: string, path: string, isActive: boolean) => ({
      id, path, label: `Drive ${id}`, isActive, isDefault: isActive, available: true,
      clipCount: 0, usedBytes: 0, freeBytes: 0, totalBytes: 0,
    });
    shell.answers.set("list_storage_locations", () => [loc("A", "/clips", true), loc("B", "/mnt/b", false)]);
    shell.answers.set("move_clip_to_location", () => ({ ...records.c01!, local_path: "/mnt/b/c01.mp4" }));
    app.openClip("c01");
    await settle();
    expect(text()).toContain("Drive A");
    click(button("Move to…"));
    click(button("Drive B"));
    await settle();
    expect(toasts.map((t) => t.message)).toContain("Moved to Drive B.");

    toasts.splice(0);
    shell.answers.set("move_clip_to_location", () => Promise.reject("disk full"));
    click(button("Move to…"));
    click(button("Drive A"));
    await settle();
    expect(toasts.map((t) => t.message).some((m) => m.startsWith("Moved to"))).toBe(false);
    shell.answers.set("list_storage_locations", () => []);
  });

  it("renames on Enter up to 120 characters, cancels on Escape, and reads the saved edits", async () => {
    app.openClip("c01");
    await settle();
    expect(text()).toContain("No edits yet.");
    const rename = (value: string, k: string) => {
      click(button("Rename clip"));
      const input = document.querySelector<HTMLInputElement>("input[aria-label='Clip title']")!;
      input.value = value;
      input.dispatchEvent(new Event("input", { bubbles: true }));
      input.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));
      flushSync();
    };
    rename("x".repeat(121), "Enter");
    await settle();
    expect(records.c01!.title).toBe("x".repeat(120));
    rename("Never", "Escape");
    await settle();
    expect(records.c01!.title).toBe("x".repeat(120));
    expect(app.view).toBe("inspector");

    shell.answers.set("load_editor_project", () => ({ primaryClipId: "c02" }));
    const checksBefore = shell.named("load_editor_project").length;
    app.selectedClipId = "c02";
    await settle();
    expect(text()).toContain("You have saved edits for this clip.");
    expect(button("Continue editing")).toBeDefined();
    // Once per clip while the details show.
    expect(shell.named("load_editor_project").length - checksBefore).toBe(1);
  });
});
