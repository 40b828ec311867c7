import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settle } from "../../store/tests/fixture";
import { addSource, addOverlay, createProjectFromClip, videoTimeline } from "../edl";
import { EditorSession, START_OVER_TEXT, type EditorClip, type EditorDeps } from "../editorSession.svelte";
import { serializeProject } from "../projectStore";

const CLIP: EditorClip = {
  id: "c1",
  title: "Clutch",
  duration: "00:10",
  resolution: "1280x720",
  fps: 30,
  localPath: "/clips/c1.mp4",
  audioTrackLabels: [],
  local: true,
  cloudSaved: false,
};

type Store = Awaited<ReturnType<EditorDeps["backend"]>>;

function bench(store: Partial<Store> = {}, over: Partial<EditorDeps> = {}) {
  const calls: [string, ...unknown[]][] = [];
  const warnings: string[] = [];
  let recording = false;
  const backend: Store = {
    loadEditorProject: async (id) => (calls.push(["load", id]), null),
    saveEditorProject: async (id, json) => void calls.push(["save", id, json]),
    discardEditorProject: async (id, q) => void calls.push(["discard", id, q]),
    missingPaths: async (paths) => (calls.push(["missing", paths]), []),
    importEditorMedia: async (p) => (calls.push(["import", p]), "/clips/imports/0f3c.mp4"),
    ...store,
  };
  const deps: EditorDeps = {
    backend: async () => backend,
    assetUrl: (p) => `/asset?path=${encodeURIComponent(p)}`,
    pickOpenPath: async () => "/home/me/Videos/cam.mov",
    probeMedia: async () => ({ durationSeconds: 4, width: 640, height: 360, hasAudio: true }),
    sampleFrames: async () => [],
    loadWaveformPeaks: async () => null,
    loadTrackWaveformPeaks: async () => null,
    warn: (m) => warnings.push(m),
    log: () => {},
    recording: () => recording,
    watermarkCorner: () => "tr",
    now: () => performance.now(),
    random: () => 0.123456789,
    ...over,
  };
  return { calls, warnings, deps, setRecording: (on: boolean) => (recording = on) };
}

const saves = (calls: [string, ...unknown[]][]) => calls.filter((c) => c[0] === "save");

describe("the editor page's session", () => {
  let sessions: EditorSession[] = [];
  const open = (deps: EditorDeps, clip = CLIP) => {
    const s = new EditorSession(clip, deps);
    sessions.push(s);
    return s;
  };
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    for (const s of sessions) s.close();
    sessions = [];
    vi.useRealTimers();
  });

  it.each([
    {
      name: "another clip's project is quarantined",
      stored: () => serializeProject({ ...createProjectFromClip({ ...CLIP, id: "other" }) }),
      discard: [["discard", "c1", true]],
      warning: "Couldn't restore your saved edits (the saved file is corrupt). The file was kept aside as .corrupt; starting fresh.",
      saves: 1,
    },
    {
      name: "a newer version's project stays in place and is never overwritten",
      stored: () => serializeProject({ ...createProjectFromClip(CLIP), schemaVersion: 4 as 3 }),
      discard: [],
      warning: "Couldn't load saved edits (it was saved by a newer version of Torvexd). Changes to this clip won't be saved this session.",
      saves: 0,
    },
  ])("$name", async ({ stored, discard, warning, saves: saved }) => {
    const b = bench({ loadEditorProject: async () => stored() });
    const s = open(b.deps);
    await settle();
    expect(b.calls.filter((c) => c[0] === "discard")).toEqual(discard);
    expect(b.warnings).toEqual([warning]);
    s.split();
    s.playhead = 2;
    s.split();
    await vi.advanceTimersByTimeAsync(1100);
    expect(saves(b.calls)).toHaveLength(saved);
  });

  it("keeps saving off when the load or the quarantine fails", async () => {
    for (const store of [
      { loadEditorProject: async () => Promise.reject("stream did not contain valid UTF-8") },
      { loadEditorProject: async () => "{", discardEditorProject: async () => Promise.reject("rename failed") },
    ]) {
      const b = bench(store);
      const s = open(b.deps);
      await settle();
      expect(b.warnings[0]).toMatch(/^Couldn't load saved edits \((stream did not contain valid UTF-8|rename failed)\)\. Changes to this clip won't be saved this session\.$/);
      s.playhead = 3;
      s.split();
      await vi.advanceTimersByTimeAsync(1100);
      expect(saves(b.calls)).toEqual([]);
    }
  });

  it("restores with missing media removed, skips the first-load fit, and saves the next edit", async () => {
    let stored = createProjectFromClip(CLIP);
    stored = addSource(stored, { id: "imp-a", localPath: "/gone/cam.mp4", durationSeconds: 3, width: 1, height: 1, fps: 30, hasAudio: true, label: "cam" });
    stored = addOverlay(stored, { sourceId: "imp-a", sourceOut: 3 }).project;
    stored = { ...stored, video: [{ ...stored.video[0]!, sourceOut: 6 }] };
    const b = bench({ loadEditorProject: async () => serializeProject(stored), missingPaths: async (p) => p });
    const s = open(b.deps);
    await settle();
    expect(b.warnings).toEqual(["Restored your edits, but 1 item were removed because their media is missing: cam."]);
    expect(s.project.overlays).toEqual([]);
    s.previewMetadata(10.4, 1280, 720);
    // The restored trim survives; only the size is taken.
    expect(s.project.video[0]!.sourceOut).toBe(6);
    await vi.advanceTimersByTimeAsync(1100);
    expect(saves(b.calls)).toEqual([]);
    s.playhead = 2;
    s.split();
    await vi.advanceTimersByTimeAsync(1100);
    expect(saves(b.calls)).toHaveLength(1);
  });

  it("drops a restore that comes after the clip changed, and flushes under the old id", async () => {
    let answer!: (text: string | null) => void;
    const b = bench({
      loadEditorProject: (id) => (id === "c1" ? new Promise((r) => (answer = r)) : Promise.resolve(null)),
    });
    const s = open(b.deps);
    await settle();
    s.switchTo({ ...CLIP, id: "c2" });
    await settle();
    answer(serializeProject(createProjectFromClip({ ...CLIP, duration: "00:03" })));
    await settle();
    expect(s.project.primaryClipId).toBe("c2");
    s.playhead = 4;
    s.split();
    s.switchTo(CLIP);
    await settle();
    expect(saves(b.calls).map((c) => c[1])).toEqual(["c2"]);
  });

  it("imports an overlay at the playhead as one edit, and falls back to the picked path", async () => {
    const b = bench({ importEditorMedia: async () => Promise.reject("import: copy failed") });
    const s = open(b.deps);
    await settle();
    s.playhead = 2.5;
    await s.importMedia("overlay");
    const o = s.project.overlays[0]!;
    expect([o.timelineStart, o.sourceOut]).toEqual([2.5, 4]);
    expect(s.project.sources[o.sourceId]).toMatchObject({ localPath: "/home/me/Videos/cam.mov", label: "cam", fps: 30 });
    expect(o.sourceId).toMatch(/^imp-[0-9a-z]{1,7}$/);
    expect(s.selection).toEqual({ kind: "overlay", id: o.id });
    s.undo();
    expect(s.project.overlays).toEqual([]);

    const zero = bench({}, { probeMedia: async () => ({ durationSeconds: 0, width: 0, height: 0, hasAudio: true }) });
    const z = open(zero.deps);
    await z.importMedia("audio");
    expect(zero.warnings).toEqual(["Couldn't read that file's length."]);
    const none = bench({}, { pickOpenPath: async () => null });
    const n = open(none.deps);
    await n.importMedia("main");
    expect(none.calls.filter((c) => c[0] === "import")).toEqual([]);
    expect(n.project.video).toHaveLength(1);
  });

  it("handles the keys, but not while typing in a field, except undo", async () => {
    const b = bench();
    const s = open(b.deps);
    await settle();
    const key = (k: string, init: KeyboardEventInit = {}, target?: EventTarget) => {
      const e = new KeyboardEvent("keydown", { key: k, ...init });
      if (target) Object.defineProperty(e, "target", { value: target });
      s.onKeydown(e);
    };
    s.seek(4);
    key("s");
    expect(videoTimeline(s.project)).toHaveLength(2);
    const input = document.createElement("input");
    key("s", {}, input);
    key("?", {}, input);
    expect(s.legendOpen).toBe(false);
    key("z", { ctrlKey: true }, input);
    expect(s.project.video).toHaveLength(1);
    key("?");
    expect(s.legendOpen).toBe(true);
    key("Escape");
    expect(s.legendOpen).toBe(false);
    key("ArrowRight", { shiftKey: true });
    expect(s.playhead).toBe(5);
    key("o");
    expect(s.project.video[0]!.sourceOut).toBe(5);
  });

  it("starts over only through the toast's action, and saves nothing until the next edit", async () => {
    const actions: { id: string; run: () => void }[] = [];
    const b = bench({}, { warn: (m, action) => (m === START_OVER_TEXT && action ? actions.push(action) : undefined) });
    const s = open(b.deps);
    await settle();
    s.seek(3);
    s.split();
    s.askStartOver();
    expect(actions.map((a) => a.id)).toEqual(["editor-start-over-c1"]);
    actions[0]!.run();
    await settle();
    expect(b.calls.filter((c) => c[0] === "discard")).toEqual([["discard", "c1", false]]);
    expect(s.project.video).toHaveLength(1);
    expect(s.canUndo).toBe(false);
    await vi.advanceTimersByTimeAsync(1100);
    expect(saves(b.calls)).toEqual([]);
  });
});
