import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FakeShell } from "../../backend/tests/fakeShell";
import { removeFakeShell } from "../../backend/tests/fakeShell";
import { toasts } from "../../toasts/toasts.svelte";
import { dismissToast } from "../../toasts/toasts.svelte";
import { ActionStore, EXPORT_PROGRESS_TOAST, exportableClip, exportFailureText, exportFileName, firstLine, overallProgress } from "../actions.svelte";
import type { StoreOptions } from "../base.svelte";
import { createProjectFromClip } from "../../editor/edl";
import { type ExportRenderer, webRenderer, type WebExportParams } from "../seams.svelte";
import { clipRecord, held, nativeShell, settle } from "./fixture";

class Actions extends ActionStore {}

const rendered = { bytes: new Uint8Array([1, 2, 3]), width: 1280, height: 720, durationSeconds: 30 };

function renderer(run: (p: WebExportParams) => Promise<typeof rendered>): ExportRenderer {
  return { ...webRenderer, webExportSupported: () => true, runWebExport: run };
}

describe("clip actions", () => {
  let shell: FakeShell;
  let store: Actions;
  let records: Record<string, ReturnType<typeof clipRecord>>;

  async function make(options: StoreOptions = {}) {
    store?.disposeEffectsForTests();
    store = new Actions({ captureFrame: async () => null, ...options });
    await store.hydrateLibrary();
  }

  beforeEach(async () => {
    shell = nativeShell();
    // Current thumbnails, so no capture runs beside the actions.
    const thumbed = (id: string, over: object = {}) => {
      localStorage.setItem(`torvexd.thumbFrame.${id}`, "3");
      return clipRecord(id, { thumb_path: `/thumbs/${id}.jpg`, ...over });
    };
    records = {
      a: thumbed("a", { cloud_state: "synced" }),
      b: thumbed("b"),
      c: thumbed("c", { starred: true }),
    };
    shell.answers.set("list_clips", () => Object.values(records));
    shell.answers.set("update_clip_meta", (args) => {
      const { id, ...change } = args as { id: string; starred?: boolean; title?: string };
      records[id] = { ...records[id]!, ...change };
      return records[id];
    });
    shell.serviceAnswers.set("dialog.save", () => "/out/copy.mp4");
    shell.answers.set("save_exported_clip", () => "/out/copy.mp4");
    await make();
  });
  afterEach(() => {
    store.disposeEffectsForTests();
    removeFakeShell();
    toasts.splice(0);
    localStorage.clear();
  });

  const ids = () => store.clips.map((c) => c.id).sort();
  const sent = (name: string) => shell.named(name).map((c) => c.args);

  it("deletes in order; a failed delete stays with one toast; the selection is cleared", async () => {
    shell.answers.set("delete_clip", (args) => {
      if ((args as { id: string }).id === "b") throw "file is locked";
    });
    store.selectMany(["a", "b", "c"]);
    await store.removeClips(["a", "b", "c"]);
    expect(ids()).toEqual(["b"]);
    expect(toasts.map((t) => t.message)).toEqual(["Could not delete one or more clips."]);
    expect(store.isSelectMode).toBe(false);
    // The backed-up clip lost its cloud copy first.
    expect(sent("cloud_delete_remote_clip")).toEqual([{ id: "a" }]);
  });

  it("deletes a synced clip the native side knows no cloud copy of; other cloud failures keep it", async () => {
    records.b = { ...records.b!, cloud_state: "synced" };
    await make();
    shell.answers.set("cloud_delete_remote_clip", (args) => {
      throw (args as { id: string }).id === "a" ? "clip is not backed up to cloud" : "You're not signed in.";
    });
    await store.removeClips(["a", "b"]);
    expect(sent("delete_clip")).toEqual([{ id: "a" }]);
    expect(ids()).toEqual(["b", "c"]);
  });

  it("stars a mixed selection and unstars an all-starred one", async () => {
    await store.toggleStar(["b", "c"]);
    expect(sent("update_clip_meta")).toEqual([
      { id: "b", starred: true },
      { id: "c", starred: true },
    ]);
    await store.toggleStar(["b", "c"]);
    expect(store.clips.filter((c) => c.starred).map((c) => c.id)).toEqual([]);
  });

  it("stops starring at the first failure and re-reads the list", async () => {
    shell.answers.set("update_clip_meta", () => Promise.reject("catalog busy"));
    const loads = shell.named("list_clips").length;
    await store.toggleStar(["a", "b"]);
    expect(sent("update_clip_meta")).toHaveLength(1);
    expect(shell.named("list_clips").length).toBe(loads + 1);
    expect(store.clips.find((c) => c.id === "a")?.starred).toBe(false);
    expect(toasts.map((t) => t.message)).toEqual(["Could not update star status."]);
  });

  it("sends nothing for a blank or unchanged title, and restores the title on failure", async () => {
    for (const title of ["  ", "Clip a", " Clip a "]) await store.renameClip("a", title);
    expect(sent("update_clip_meta")).toEqual([]);

    shell.answers.set("update_clip_meta", () => Promise.reject("catalog busy"));
    await store.renameClip("a", "New name");
    expect(store.clips.find((c) => c.id === "a")?.title).toBe("Clip a");
    expect(toasts.map((t) => t.message)).toEqual(["Could not rename that clip."]);
  });

  it("makes one render and one upload for a double share", async () => {
    const gate = held<typeof rendered>();
    let renders = 0;
    await make({
      renderer: renderer(() => {
        renders++;
        return gate.promise;
      }),
    });
    shell.answers.set("cloud_share_clip_rendered", () => ({ ...records.b, share_url: "https://s/b" }));
    const [first, second] = [store.shareClip("b"), store.shareClip("b")];
    expect(second).toBe(first);
    gate.resolve(rendered);
    const clip = await first;
    expect(clip.shareUrl).toBe("https://s/b");
    expect(renders).toBe(1);
    const upload = shell.named("cloud_share_clip_rendered");
    expect(upload).toHaveLength(1);
    expect((upload[0]!.args as { headers: object }).headers).toEqual({
      "x-clip-id": "b",
      "x-width": "1280",
      "x-height": "720",
      "x-fps": "60",
    });
  });

  it("refuses to share without a renderer with the fallback sentence", async () => {
    await expect(store.shareClip("b")).rejects.toThrow("Could not create a share link for that clip.");
  });

  it("writes a landscape export without a watermark from the file's Blob, unchanged", async () => {
    const file = new Uint8Array([0, 0, 0, 24, 102, 116, 121, 112]);
    let asked = "";
    await make({
      fetch: (async (address: string) => {
        asked = address;
        return new Response(file);
      }) as typeof fetch,
    });
    await store.exportClip("b", { vertical: false, watermark: false });
    expect(asked).toBe("/asset?path=%2Fclips%2Fb.mp4&token=t0k");
    const call = shell.named("save_exported_clip")[0]!.args as { body: Blob; headers: object };
    expect(call.body).not.toBeInstanceOf(Uint8Array);
    expect(typeof call.body.stream).toBe("function");
    expect(new Uint8Array(await call.body.arrayBuffer())).toEqual(file);
    expect(call.headers).toEqual({
      "x-dest-path": encodeURIComponent("/out/copy.mp4"),
      "x-into-library": "0",
      "x-source-clip-id": "b",
      "x-duration-seconds": "",
    });
    expect(toasts.map((t) => [t.message, t.action?.label])).toEqual([
      ["Exported a copy to this PC.", "Show in folder"],
    ]);
  });

  it("says which export failed with the fallback sentence", async () => {
    const cases = [
      { options: { vertical: true, watermark: false }, fetch: undefined },
      { options: { vertical: false, watermark: false }, fetch: (async () => new Response("", { status: 404 })) as typeof fetch },
    ];
    for (const c of cases) {
      toasts.splice(0);
      await make(c.fetch ? { fetch: c.fetch } : {});
      await store.exportClip("b", c.options);
      expect(toasts.map((t) => t.message)).toEqual(["Could not export that clip."]);
    }
    expect(shell.named("save_exported_clip")).toEqual([]);
  });

  it("refuses a segment bundle or any file that is not an MP4, saving nothing", async () => {
    const cases = [
      { over: { container: "bundle", local_path: "/clips/s/clip.torvexclip.json" }, body: '{"segments":[]}', dialog: false },
      { over: { container: "mp4", local_path: "/clips/s/clip.torvexclip.json" }, body: '{"segments":[]}', dialog: false },
      // A file the row calls MP4 whose first box is not "ftyp".
      { over: { container: "mp4", local_path: "/clips/s.mp4" }, body: '{"segments":[]}', dialog: true },
    ];
    for (const c of cases) {
      toasts.splice(0);
      shell.calls.splice(0);
      shell.services.splice(0);
      records.s = clipRecord("s", { thumb_path: "/thumbs/s.jpg", ...c.over });
      localStorage.setItem("torvexd.thumbFrame.s", "3");
      await make({ fetch: (async () => new Response(c.body)) as typeof fetch });
      await store.exportClip("s", { vertical: false, watermark: false });
      expect(toasts.map((t) => [t.message, t.tone])).toEqual([["Could not export that clip.", "warning"]]);
      expect(shell.named("save_exported_clip")).toEqual([]);
      expect(shell.services.filter((x) => x.name === "dialog.save")).toHaveLength(c.dialog ? 1 : 0);
    }
    expect(exportableClip(store.clips.find((c) => c.id === "b"))).toBe(true);
    expect(exportableClip({ container: "bundle", localPath: "/clips/s/clip.torvexclip.json" })).toBe(false);
    expect(exportableClip({ container: null, localPath: "/clips/s/clip.torvexclip.json" })).toBe(false);
    expect(exportableClip({ container: null, localPath: null })).toBe(false);
  });

  it("shows the first line of a failed render, never its stack", async () => {
    await make({
      renderer: renderer(async () => {
        const error = new Error("encoder stopped: frame 12\n    at encodeFrame (exporter.worker.ts:40:3)");
        throw error;
      }),
    });
    const project = createProjectFromClip({ id: "b", duration: "00:30", resolution: "1280x720", localPath: "/clips/b.mp4" });
    expect(await store.exportComposition(project, "library")).toBe(false);
    expect(toasts.map((t) => t.message)).toEqual(["Export failed: encoder stopped: frame 12"]);
    expect(firstLine("one\r\ntwo")).toBe("one");
  });

  it("renders the editor's own project on the share and library roads", async () => {
    const seen: WebExportParams[] = [];
    await make({
      renderer: renderer(async (p) => {
        seen.push(p);
        return rendered;
      }),
    });
    records.b = { ...records.b!, duration_seconds: 65.4 };
    await store.hydrateLibrary();
    shell.answers.set("cloud_share_clip_rendered", () => ({ ...records.b, share_url: "https://s/b" }));
    await store.shareClip("b");
    // The "mm:ss" label gives the whole clip; the share carries no watermark and a ceiling.
    expect(seen[0]!.sourcePath).toBe("/clips/b.mp4");
    expect(seen[0]!.intent.clips.map((c) => [c.sourceId, c.sourceInSec, c.sourceOutSec])).toEqual([["src", 0, 65]]);
    expect([seen[0]!.intent.watermark, seen[0]!.intent.maxBitrateBps]).toEqual([null, 8_000_000]);

    const project = createProjectFromClip({ id: "b", duration: "00:30", resolution: "1280x720", localPath: "/clips/b.mp4" });
    expect(await store.exportComposition(project, "library")).toBe(true);
    // The recording is the source "src", whatever the library id.
    expect([seen[1]!.sourcePath, seen[1]!.sources]).toEqual(["/clips/b.mp4", { src: "/clips/b.mp4" }]);
    expect(seen[1]!.intent.watermark).toBeNull();
    expect(project.watermark).toBe(true);
    // The library save carries the rendered length.
    const saved = shell.named("save_exported_clip").at(-1)!.args as { headers: Record<string, string> };
    expect(saved.headers["x-duration-seconds"]).toBe("30");
    expect(saved.headers["x-into-library"]).toBe("1");
    // A file export keeps the project's watermark.
    expect(await store.exportComposition(project, "file")).toBe(true);
    expect(seen[2]!.intent.watermark).toEqual({ x: project.watermarkX, y: project.watermarkY });
  });

  it("cancels a composition export: nothing saved, the bar never went back", async () => {
    const shown: number[] = [];
    await make({
      renderer: renderer(
        (p) =>
          new Promise((_, reject) => {
            const steps: [string, number][] = [["render", 50], ["demux", 100], ["encode", 50], ["demux", 10], ["mux", 0]];
            for (const [stage, pct] of steps) {
              p.onProgress?.(stage, pct);
              shown.push(store.exportJob!.pct);
            }
            p.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
            store.cancelExport();
          }),
      ),
    });
    const project = createProjectFromClip({ id: "b", duration: "00:30", resolution: "1280x720", localPath: "/clips/b.mp4" });
    expect(await store.exportComposition(project, "library")).toBe(false);
    expect(shown).toEqual([0, 4, 50, 50, 95]);
    expect(toasts.map((t) => [t.message, t.tone])).toEqual([["Export canceled.", "info"]]);
    expect(shell.named("save_exported_clip")).toEqual([]);
    expect(store.exportJob).toBeNull();
  });

  it("shows a running export's progress outside the editor until it ends, done or failed", async () => {
    const project = createProjectFromClip({ id: "b", duration: "00:30", resolution: "1280x720", localPath: "/clips/b.mp4" });
    const messages = () => toasts.map((t) => t.message);
    const cases = [
      { end: (g: ReturnType<typeof held<typeof rendered>>) => g.resolve(rendered), last: "Saved an edited clip to your library." },
      { end: (g: ReturnType<typeof held<typeof rendered>>) => g.reject(new Error("export encode: out of memory")), last: "Export failed: export encode: out of memory" },
    ];
    for (const c of cases) {
      toasts.splice(0);
      const gate = held<typeof rendered>();
      let progress: WebExportParams["onProgress"];
      await make({
        renderer: renderer((p) => {
          progress = p.onProgress;
          return gate.promise;
        }),
      });
      store.view = "editor";
      const running = store.exportComposition(project, "library");
      await settle();
      progress!("encode", 10);
      await settle();
      // The editor's own header shows it there.
      expect(messages(), c.last).toEqual([]);
      store.view = "library";
      await settle();
      expect(messages(), c.last).toEqual(["Exporting 13%"]);
      progress!("encode", 50);
      await settle();
      expect(messages(), c.last).toEqual(["Exporting 50%"]);
      // Back in the editor and out again: one toast, never two.
      store.view = "editor";
      await settle();
      expect(messages(), c.last).toEqual([]);
      store.view = "settings";
      await settle();
      expect(messages(), c.last).toEqual(["Exporting 50%"]);
      c.end(gate);
      await running;
      await settle();
      expect(messages(), c.last).toEqual([c.last]);
    }
  });

  it("keeps a dismissed progress toast away for the rest of that export", async () => {
    const gate = held<typeof rendered>();
    let progress: WebExportParams["onProgress"];
    await make({
      renderer: renderer((p) => {
        progress = p.onProgress;
        return gate.promise;
      }),
    });
    const project = createProjectFromClip({ id: "b", duration: "00:30", resolution: "1280x720", localPath: "/clips/b.mp4" });
    store.view = "library";
    const running = store.exportComposition(project, "file");
    await settle();
    expect(toasts.map((t) => t.id)).toEqual([EXPORT_PROGRESS_TOAST]);
    dismissToast(EXPORT_PROGRESS_TOAST);
    progress!("encode", 80);
    await settle();
    expect(toasts).toEqual([]);
    gate.resolve(rendered);
    await running;
    expect(toasts.map((t) => t.message)).toEqual(["Exported a copy to this PC."]);
  });

  it("holds the busy flag once across overlapping exports", async () => {
    const gates = [held<typeof rendered>(), held<typeof rendered>()];
    let n = 0;
    await make({ renderer: renderer(() => gates[n++]!.promise) });
    const project = createProjectFromClip({ id: "b", duration: "00:30", resolution: "1280x720", localPath: "/clips/b.mp4" });
    const one = store.exportComposition(project, "file");
    const two = store.exportClip("b", { vertical: true, watermark: true });
    await settle();
    expect(n).toBe(2);
    gates[0]!.resolve(rendered);
    await settle();
    expect(sent("set_ui_busy")).toEqual([{ busy: true }]);
    gates[1]!.resolve(rendered);
    await Promise.all([one, two]);
    expect(sent("set_ui_busy")).toEqual([{ busy: true }, { busy: false }]);
  });

  it("brings a cloud clip back and frees backed-up copies only", async () => {
    records.d = clipRecord("d", { local_path: null, cloud_state: "synced", thumb_path: "/thumbs/d.jpg" });
    await store.hydrateLibrary();
    shell.answers.set("cloud_download_clip", () => ({ ...records.d, local_path: "/clips/d.mp4" }));
    expect(await store.fetchToLocal("b")).toBe(false);
    expect(await store.fetchToLocal("d")).toBe(true);
    expect(store.clips.find((c) => c.id === "d")?.local).toBe(true);

    shell.answers.set("cloud_remove_local_copy", (args) => ({ ...records[(args as { id: string }).id]!, local_path: null }));
    await store.removeFromLocal(["a", "b"]);
    expect(sent("cloud_remove_local_copy")).toEqual([{ id: "a" }]);
  });
});

describe("export helpers", () => {
  it("makes file names Windows accepts", () => {
    const cases = [
      { title: 'Ace:1v5<>"final"?', vertical: false, want: "Ace 1v5 final" },
      { title: " /\\ ", vertical: true, want: "clip (vertical)" },
      { title: "x".repeat(130), vertical: false, want: "x".repeat(120) },
      { title: "My: clip?", vertical: false, want: "My clip" },
      { title: "My: clip?", vertical: true, want: "My clip (vertical)" },
      { title: ':*?"', vertical: false, want: "clip" },
    ];
    for (const c of cases) expect(exportFileName(c.title, c.vertical)).toBe(c.want);
  });

  it("names a source the export cannot open or decode, never the demuxer's or decoder's text", () => {
    const project = createProjectFromClip({ id: "b", duration: "00:30", resolution: "1280x720", localPath: "/clips/b.mp4" });
    project.sources["imp-1"] = { id: "imp-1", localPath: "/home/lee/Music/voice.wav", durationSeconds: 1, width: 0, height: 0, fps: 0, hasAudio: true, label: "voice" };
    project.sources["imp-2"] = { id: "imp-2", localPath: "", durationSeconds: 1, width: 0, height: 0, fps: 0, hasAudio: true, label: "theme" };
    const cases = [
      { error: "export demux: source imp-1 could not be read: Input has an unsupported or unrecognizable format.", want: "Export failed: “voice.wav” can't be read for export." },
      { error: "export decode: source src could not be read: Decoding error.", want: "Export failed: “b.mp4” can't be read for export." },
      { error: "export decode: source imp-2 could not be read: EncodingError", want: "Export failed: “theme” can't be read for export." },
      { error: "export demux: source gone could not be read: x", want: "Export failed: “a file” can't be read for export." },
      { error: "export encode: out of memory", want: "Export failed: export encode: out of memory" },
    ];
    for (const c of cases) expect(exportFailureText(c.error, project), c.error).toBe(c.want);
  });

  it("maps stage progress onto one bar", () => {
    expect([overallProgress("demux", 50), overallProgress("encode", 100), overallProgress("mux", 50), overallProgress("other", 30)]).toEqual([2, 95, 98, 30]);
  });
});
