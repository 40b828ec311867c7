import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeShell } from "../../backend/tests/fakeShell";
import { removeFakeShell } from "../../backend/tests/fakeShell";
import type { CaptureSource } from "../../store/base.svelte";
import { app } from "../../store/index.svelte";
import { clipRecord, held, monitor, nativeShell, settle } from "../../store/tests/fixture";
import { recordingUi, saveClip, toggleRecording } from "../controls.svelte";
import { idleText, monitorSubtitle, subtitleParts } from "../recordingView";

const source = (kind: CaptureSource["kind"], name: string) =>
  ({ id: name, kind, name, subtitle: "", recognized: kind === "game", thumbHue: 0, reasons: [] }) as CaptureSource;

describe("idle texts", () => {
  const display = source("monitor", "Display 1");
  const game = source("game", "How to Fish");
  it.each([
    [true, [], [display], { title: "Waiting for a game", detail: "Waiting for a game" }],
    [true, [game], [game, display], { title: "Not recording", detail: "Auto-start is on" }],
    [false, [], [display], { title: "Not recording", detail: "Ready: Display 1" }],
    [false, [], [], { title: "Not recording", detail: "No game detected yet" }],
  ])("auto %s with %j games", (auto, games, sources, text) => {
    expect(idleText(auto, games, sources, sources[0] ?? display)).toEqual(text);
  });

  it("splits subtitles and drops the monitor's role", () => {
    expect(subtitleParts("Steam · 1920×1080 • 60 Hz")).toEqual(["Steam", "1920×1080", "60 Hz"]);
    expect(monitorSubtitle("Primary · 1280×720 · 60 Hz")).toBe("1280×720 · 60 Hz");
    expect(monitorSubtitle("Secondary")).toBe("");
  });
});

describe("the controls' actions", () => {
  let shell: FakeShell;
  beforeAll(async () => {
    shell = nativeShell();
    await app.initBackend();
  });
  afterAll(() => removeFakeShell());

  it("saves one clip for a double click", async () => {
    const save = held();
    shell.answers.set("save_clip", () => save.promise);
    recordingUi.open = true;
    const first = saveClip();
    const second = saveClip();
    await settle();
    save.resolve(clipRecord("c1"));
    await Promise.all([first, second]);
    expect(shell.named("save_clip")).toHaveLength(1);
    expect([recordingUi.open, recordingUi.busy]).toEqual([false, null]);
  });

  it("a rejected start leaves the mapped text and the recorder's state", async () => {
    shell.answers.set("start_recording", () => Promise.reject("recording is already active"));
    shell.answers.set("list_capture_sources", () => [monitor]);
    await toggleRecording();
    expect([app.backendError, app.recording, recordingUi.busy]).toEqual(["Recording is already running.", false, null]);
  });
});
