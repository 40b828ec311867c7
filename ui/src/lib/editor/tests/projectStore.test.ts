// @vitest-environment node
import { describe, expect, it } from "vitest";
import * as edl from "../edl";
import type { EditorProject } from "../edl";
import { CORRUPT, NEWER, parseProject, reconcileSources, serializeProject } from "../projectStore";
import { DEFAULT_CAPTION_STYLE } from "../../export/renderSpec";

const CLIP = "clip-7";

function project(): EditorProject {
  let p = edl.createProjectFromClip({ id: CLIP, duration: "0:12", resolution: "1920x1080", fps: 60, localPath: "/old/a.mp4" });
  p = edl.addSource(p, { id: "imp-over", localPath: "/media/cam.mp4", durationSeconds: 5, width: 640, height: 360, fps: 30, hasAudio: true, label: "Webcam" });
  p = edl.addSource(p, { id: "imp-song", localPath: "/media/song.mp3", durationSeconds: 60, width: 0, height: 0, fps: 0, hasAudio: true, label: "Song" });
  p = edl.addOverlay(p, { sourceId: "imp-over", sourceOut: 4, timelineStart: 1 }).project;
  p = edl.addAudio(p, { sourceId: "imp-song", sourceOut: 10 }).project;
  p = edl.addCaption(p, { text: "manual", timelineStart: 2 }).project;
  return {
    ...p,
    captions: [
      ...p.captions,
      {
        id: "gen",
        timelineStart: 1,
        durationSec: 1,
        text: "on cam",
        x: 0.5,
        y: 0.8,
        style: { ...DEFAULT_CAPTION_STYLE },
        sourceAnchor: { clipId: "ov", sourceId: "imp-over", sourceIn: 0, sourceOut: 1, text: "on cam" },
      },
    ],
  };
}

const stored = (change: (o: Record<string, unknown>) => void) => {
  const o = JSON.parse(serializeProject(project())) as Record<string, unknown>;
  change(o);
  return JSON.stringify(o);
};

describe("serializeProject and parseProject", () => {
  it("round-trips a project and leaves absent fields out", () => {
    const p = project();
    const text = serializeProject(p);
    expect(text).not.toContain("undefined");
    expect(text).not.toContain("groupId");
    const back = parseProject(text, CLIP);
    expect(back).toEqual({ ok: true, project: p });
  });

  it("fills the fields older saves may lack", () => {
    const back = parseProject(stored((o) => {
      delete o.captionGroups;
      delete o.mobileAspectRatio;
    }), CLIP);
    expect(back.ok && [back.project.captionGroups, back.project.mobileAspectRatio]).toEqual([{}, "9:16"]);
  });

  const deep = "[".repeat(100_000) + "]".repeat(100_000);
  it.each([
    ["not JSON", "{", CORRUPT],
    ["an array", "[]", CORRUPT],
    ["null", "null", CORRUPT],
    ["a number", "3", CORRUPT],
    ["deep nesting", deep, CORRUPT],
    ["deep nesting in an object", `{"schemaVersion":3,"x":${deep}}`, CORRUPT],
    ["schema 4", stored((o) => (o.schemaVersion = 4)), NEWER],
    ["a huge schema", stored((o) => (o.schemaVersion = 1e999)), NEWER],
    ["schema as a string", stored((o) => (o.schemaVersion = "3")), NEWER],
    ["no schema", stored((o) => delete o.schemaVersion), NEWER],
    ["schema 2", stored((o) => (o.schemaVersion = 2)), "unsupported project version 2"],
    ["schema 2.5", stored((o) => (o.schemaVersion = 2.5)), "unsupported project version 2.5"],
    ["another clip's id", stored((o) => (o.primaryClipId = "clip-8")), CORRUPT],
    ["no src source", stored((o) => (o.sources = {})), CORRUPT],
    ["an empty magnetic track", stored((o) => (o.video = [])), CORRUPT],
    ["a null clip", stored((o) => (o.video = [null])), CORRUPT],
    ["a clip without numbers", stored((o) => (o.video = [{ id: "x", sourceId: "src" }])), CORRUPT],
    ["a huge number", stored((o) => ((o.video as Record<string, unknown>[])[0]!.sourceOut = 1e999)), CORRUPT],
    ["a caption as text", stored((o) => (o.captions = ["hello"])), CORRUPT],
    ["a word without times", stored((o) => ((o.captions as Record<string, unknown>[])[0]!.words = [{ text: "a" }])), CORRUPT],
    ["stems not a list", stored((o) => (o.stems = {})), CORRUPT],
    ["an unknown format", stored((o) => (o.format = "square")), CORRUPT],
  ])("refuses %s", (_name, text, reason) => {
    expect(parseProject(text, CLIP)).toEqual({ ok: false, reason });
  });
});

describe("reconcileSources", () => {
  it("updates the primary path even when nothing is missing", () => {
    const out = reconcileSources(project(), "/new/a.mp4", []);
    expect(out.missing).toEqual([]);
    expect(out.removed).toBe(0);
    expect(out.project.sources.src!.localPath).toBe("/new/a.mp4");
    expect(out.project.overlays).toHaveLength(1);
  });

  it("drops a lost overlay source with its overlay and anchored captions", () => {
    const out = reconcileSources(project(), "/new/a.mp4", ["/media/cam.mp4"]);
    expect(out.missing).toEqual(["Webcam"]);
    expect(out.removed).toBe(2);
    expect(Object.keys(out.project.sources)).toEqual(["src", "imp-song"]);
    expect(out.project.overlays).toEqual([]);
    expect(out.project.captions.map((c) => c.text)).toEqual(["manual"]);
    expect(out.project.audio).toHaveLength(1);
  });

  it("treats an empty path as lost and names a source without a label by its id", () => {
    const p = project();
    const blank = { ...p, sources: { ...p.sources, "imp-song": { ...p.sources["imp-song"]!, localPath: "", label: "" } } };
    const out = reconcileSources(blank, "/a.mp4", []);
    expect(out.missing).toEqual(["imp-song"]);
    expect(out.project.audio).toEqual([]);
  });

  it("puts back one clip over the recording when every magnetic clip is lost", () => {
    let p = project();
    p = { ...p, video: [{ ...p.video[0]!, id: "v-cam", sourceId: "imp-over", sourceIn: 0, sourceOut: 5 }] };
    const out = reconcileSources(p, "/new/a.mp4", ["/media/cam.mp4"]);
    expect(out.removed).toBe(3);
    expect(out.project.video).toHaveLength(1);
    expect(out.project.video[0]).toMatchObject({ sourceId: "src", sourceIn: 0, sourceOut: 12 });
    expect(out.project.captions.map((c) => c.text)).toEqual(["manual"]);
    const back = parseProject(serializeProject(out.project), CLIP);
    expect(back).toEqual({ ok: true, project: out.project });
  });
});
