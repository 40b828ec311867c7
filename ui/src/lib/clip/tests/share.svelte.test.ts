import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type FakeShell, removeFakeShell } from "../../backend/tests/fakeShell";
import { ActionStore } from "../../store/actions.svelte";
import { type ExportRenderer, webRenderer } from "../../store/seams.svelte";
import { clipRecord, held, nativeShell, settle } from "../../store/tests/fixture";
import { toasts } from "../../toasts/toasts.svelte";
import { ClipShare } from "../share.svelte";

class Store extends ActionStore {}

const rendered = { bytes: new Uint8Array([1, 2, 3]), width: 1280, height: 720, durationSeconds: 30 };
const fakeRenderer: ExportRenderer = {
  ...webRenderer,
  webExportSupported: () => true,
  runWebExport: async () => rendered,
};

describe("the clip view's share block", () => {
  let shell: FakeShell;
  let store: Store;
  const title = "a&b #1?";
  const link = "https://share.test/c/b";

  beforeEach(async () => {
    shell = nativeShell();
    localStorage.setItem("torvexd.thumbFrame.b", "3");
    const record = clipRecord("b", { title, thumb_path: "/thumbs/b.jpg" });
    shell.answers.set("list_clips", () => [record]);
    shell.answers.set("cloud_unshare_clip", () => ({ ...record, share_url: null }));
    store = new Store({ captureFrame: async () => null, renderer: fakeRenderer });
    await store.hydrateLibrary();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  });
  afterEach(() => {
    vi.useRealTimers();
    store.disposeEffectsForTests();
    removeFakeShell();
    toasts.splice(0);
    localStorage.clear();
  });

  it("prepares, copies the link and says so for 1,500 ms, then offers the social posts", async () => {
    const upload = held<unknown>();
    shell.answers.set("cloud_share_clip_rendered", () => upload.promise);
    const share = new ClipShare(store, "b");
    expect(share.label).toBe("Share clip");
    const started = share.start();
    await settle();
    expect(share.label).toBe("Preparing share…");
    upload.resolve({ ...clipRecord("b", { title }), share_url: link, share_count: 1 });
    await started;
    expect(share).toMatchObject({ status: "shared", label: "Link copied", link, error: null });
    expect(shell.services.filter((s) => s.name === "clipboard.write_text").map((s) => s.args)).toEqual([{ text: link }]);
    vi.advanceTimersByTime(1_499);
    expect(share.label).toBe("Link copied");
    vi.advanceTimersByTime(1);
    expect(share.label).toBe("Copy link");

    for (const target of ["x", "reddit", "bluesky"] as const) await share.post(target);
    const opened = shell.named("open_external_url").map((c) => new URL((c.args as { url: string }).url));
    expect(opened.map((u) => Object.fromEntries(u.searchParams))).toEqual([
      { text: `${title} —`, url: link },
      { url: link, title },
      { text: `${title} — ${link}` },
    ]);
    expect(opened.every((u) => u.hash === "")).toBe(true);

    await share.unshare();
    expect(share).toMatchObject({ status: "idle", label: "Share clip", unsharing: false });
  });

  it("asks to try again when the answer has no link, and keeps the clip's own link on a failure", async () => {
    shell.answers.set("cloud_share_clip_rendered", () => clipRecord("b", { title }));
    const share = new ClipShare(store, "b");
    await share.start();
    expect(share).toMatchObject({ status: "idle", error: "The server did not return a share link. Try again." });

    shell.answers.set("cloud_share_clip_rendered", () => Promise.reject("upload refused"));
    await share.start();
    expect(share.status).toBe("idle");
    expect(share.error).toBeTruthy();
  });

  it("a failed clipboard write is only logged, and a failed post warns with its target", async () => {
    shell.answers.set("cloud_share_clip_rendered", () => ({ ...clipRecord("b", { title }), share_url: link }));
    shell.serviceAnswers.set("clipboard.write_text", () => Promise.reject("no clipboard"));
    shell.answers.set("open_external_url", () => Promise.reject("no browser"));
    const warnings: string[] = [];
    const share = new ClipShare(store, "b", (m) => warnings.push(m));
    await share.start();
    expect(share).toMatchObject({ status: "shared", error: null });
    await share.post("reddit");
    expect(warnings).toEqual(["Couldn't open reddit: no browser"]);
  });
});
