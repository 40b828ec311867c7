// First-run setup, the first-clip panel and the device-setup notice on the
// page root, with the fake shell and a renderer that can share.

import { flushSync, mount, unmount } from "svelte";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import App from "../../../App.svelte";
import { type FakeShell, removeFakeShell } from "../../backend/tests/fakeShell";
import { app } from "../../store/index.svelte";
import { clipRecord, nativeShell, settle } from "../../store/tests/fixture";
import { toasts } from "../../toasts/toasts.svelte";
import { FIRST_LAUNCH_KEY } from "../activation.svelte";
import { onboarding } from "../state.svelte";

vi.mock("../../store/index.svelte", async () => {
  const { AppStore } = await import("../../store/app.svelte");
  const { webRenderer } = await import("../../store/seams.svelte");
  const renderer = {
    ...webRenderer,
    webExportSupported: () => true,
    runWebExport: async () => ({ bytes: new Uint8Array([1]), width: 1280, height: 720, durationSeconds: 30 }),
  };
  return { AppStore, app: new AppStore({ renderer, captureFrame: async () => null }) };
});

const byLabel = (name: string) => document.querySelector(`[aria-label="${name}"]`);
const button = (name: string) =>
  [...document.querySelectorAll("button")].find(
    (b) => (b.getAttribute("aria-label") ?? b.textContent?.trim()) === name,
  ) as HTMLElement | undefined;
const click = async (name: string) => {
  const el = button(name);
  expect(el, name).toBeDefined();
  el!.click();
  await settle();
};
const text = () => document.body.textContent ?? "";
const stored = (id: string) => JSON.parse(localStorage.getItem(`torvexd.activation.${id}`) ?? "{}");
const LINK = "https://share.test/c/first";

describe("getting started", () => {
  let shell: FakeShell;
  let root: ReturnType<typeof mount>;
  let records: ReturnType<typeof clipRecord>[];

  beforeAll(() => {
    Object.defineProperty(window, "innerWidth", { value: 1600, configurable: true });
    shell = nativeShell();
  });
  afterAll(() => removeFakeShell());

  async function signIn(id: string) {
    app.user = { id, email: `${id}@example.com` } as typeof app.user;
    app.libraryLoaded = false;
    await app.hydrateLibrary();
    await settle();
    app.showBackupOnboarding = false;
    app.showStorageSense = false;
    flushSync();
  }

  beforeEach(async () => {
    records = [];
    shell.answers.set("list_clips", () => records);
    shell.calls.splice(0);
    shell.services.splice(0);
    onboarding.flags.forget();
    onboarding.noticeClosed = false;
    app.recording = false;
    app.installedGames = [];
    root = mount(App, { target: document.body, props: { start: false } });
    app.stage = "app";
    app.view = "library";
  });
  afterEach(() => {
    unmount(root);
    document.body.innerHTML = "";
    app.stage = "checking";
    toasts.splice(0);
    localStorage.clear();
  });

  it("walks a new account from Record to Done, and another account reads its own flags", async () => {
    await signIn("new");
    expect(byLabel("Getting started: 0 of 3 done")).not.toBeNull();
    expect(text()).toContain("Let's get your first clip");
    expect(text()).toContain("Your first clip appears here");

    app.recording = true;
    await settle();
    expect(byLabel("Getting started: 1 of 3 done")).not.toBeNull();
    expect(stored("new")).toMatchObject({ recorded: true });
    expect(text()).toContain("REC");

    records = [clipRecord("first", { created_at: new Date().toISOString() })];
    app.recording = false;
    await app.hydrateLibrary();
    await settle();
    const panel = byLabel("Your first clip");
    expect(panel).not.toBeNull();
    expect(byLabel("Getting started: 2 of 3 done")).not.toBeNull();
    expect(byLabel("Latest clip")).toBeNull();

    shell.answers.set("cloud_share_clip_rendered", () => ({ ...records[0], share_url: LINK, share_count: 1 }));
    await click("Share it");
    expect(shell.services.filter((s) => s.name === "clipboard.write_text").map((s) => s.args)).toEqual([{ text: LINK }]);
    expect(text()).toContain("Link copied");
    expect(text()).toContain("Paste it in Discord. It plays right in the chat, no download or sign-in for your friends.");
    expect(stored("new")).toMatchObject({ recorded: true, shared: true, sharedHere: true });
    expect(byLabel("Getting started: 3 of 3 done")).toBeNull();

    await click("Done");
    expect(byLabel("Your first clip")).toBeNull();
    expect(document.querySelector("[aria-label^='Getting started']")).toBeNull();
    expect(byLabel("Latest clip")).not.toBeNull();
    expect(stored("new").doneAck).toBe(true);

    await signIn("other");
    expect(byLabel("Your first clip")).not.toBeNull();
    expect(byLabel("Getting started: 2 of 3 done")).not.toBeNull();
    await click("Not now");
    expect(byLabel("Your first clip")).toBeNull();
    expect(stored("other")).toEqual(expect.objectContaining({ dismissed: true, shared: false }));
  });

  it("says why a share failed and offers to try again", async () => {
    records = [clipRecord("first", { created_at: new Date().toISOString() })];
    await signIn("u3");
    shell.answers.set("cloud_share_clip_rendered", () => records[0]);
    await click("Share it");
    expect(text()).toContain("The server didn't return a link. Try again.");
    expect(button("Try again")).toBeDefined();
    expect(stored("u3").shared).not.toBe(true);
  });

  it("launches a Steam game from its chip and shows a refused launch as a warning", async () => {
    await signIn("u4");
    app.installedGames = [
      { id: "g1", name: "Dota 2", launcher: "Steam", installPath: "/g/dota", steamAppId: "570", kind: "game" },
      { id: "g2", name: "Tool", launcher: "Other", installPath: "/g/tool", kind: "other" },
      { id: "g3", name: "Indie", launcher: "Epic", installPath: "/g/indie", kind: "game" },
    ];
    flushSync();
    const chip = [...document.querySelectorAll("button")].find((b) => b.title === "Launch Dota 2 in Steam");
    expect(chip).toBeDefined();
    expect(text()).toContain("Indie");
    expect(text()).not.toContain("Tool");
    chip!.click();
    await settle();
    expect(shell.named("open_external_url").map((c) => c.args)).toEqual([{ url: "steam://rungameid/570" }]);

    const refusal = "refusing to open non-http(s) url: steam://rungameid/570";
    shell.answers.set("open_external_url", () => Promise.reject(refusal));
    chip!.click();
    await settle();
    expect(toasts.map((t) => [t.tone, t.message])).toEqual([["warning", refusal]]);
  });

  it("greets a returning account with the device-setup notice only, until closed", async () => {
    localStorage.setItem(FIRST_LAUNCH_KEY, String(Date.now()));
    records = [clipRecord("old", { local_path: null, cloud_state: "synced", created_at: "2026-01-01T00:00:00Z" })];
    await signIn("back");
    expect(document.querySelector("[aria-label^='Getting started']")).toBeNull();
    expect(byLabel("Your first clip")).toBeNull();
    expect(byLabel("Set up recording on this PC")).not.toBeNull();
    expect(stored("back").returning).toBe(true);
    await click("Close this notice");
    expect(byLabel("Set up recording on this PC")).toBeNull();
    expect(localStorage.getItem("torvexd.device.setupNoticeClosed")).toBe("1");
  });
});
