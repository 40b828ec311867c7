import { flushSync } from "svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeShell } from "../../../backend/tests/fakeShell";
import { removeFakeShell } from "../../../backend/tests/fakeShell";
import { ActionStore } from "../../../store/actions.svelte";
import { webRenderer } from "../../../store/seams.svelte";
import { held, nativeShell, settle } from "../../../store/tests/fixture";
import { toasts } from "../../../toasts/toasts.svelte";
import { type AudioStem, createProjectFromClip, type EditorProject } from "../../edl";
import type { SpeakerSegment, WordStamp } from "../client";
import { AutoCaptionRunner, type AutoCaptionDeps, readSpeakerHint, SPEAKER_HINT_KEY } from "../run.svelte";
import { FakeHost } from "./fakeHost.svelte";

const MIC = 1;
const VOICE = 2;
const BOTH: AudioStem[] = [
  { label: "Game", trackIndex: 3 },
  { label: "Mic", trackIndex: MIC },
  { label: "Discord", trackIndex: VOICE },
];
const NOT_CONFIGURED = "caption model is not configured in this build: ggml-base.en-q5_1.bin";

function project(stems: AudioStem[] = BOTH): EditorProject {
  return { ...createProjectFromClip({ id: "c1", duration: "00:30", resolution: "1280x720", localPath: "/c1.mp4" }), stems };
}

const word = (text: string, startMs: number, endMs = startMs + 300): WordStamp => ({ text, startMs, endMs });
const seg = (startMs: number, endMs: number, speaker: number): SpeakerSegment => ({ startMs, endMs, speaker });
// The fake decoder makes trackIndex × 100 samples, so a body tells its track.
const trackOf = (args: unknown) => (args as { body: Uint8Array }).body.byteLength / 400;

describe("the auto-caption run", () => {
  let shell: FakeShell;
  let host: FakeHost;
  let runner: AutoCaptionRunner;
  let stopWatch: () => void;
  let words: Record<number, WordStamp[]>;
  let seen: { stage: string; label: string }[];

  function make(deps: Partial<AutoCaptionDeps> = {}) {
    stopWatch?.();
    runner = new AutoCaptionRunner(host, {
      extractMonoPcm16k: async (_url, track) => new Float32Array(track * 100),
      ...deps,
    });
    stopWatch = runner.watchHost();
  }

  beforeEach(() => {
    vi.useFakeTimers();
    shell = nativeShell();
    host = new FakeHost(project());
    words = { [MIC]: [word("hello", 0)], [VOICE]: [] };
    seen = [];
    shell.answers.set("begin_caption_job", () => "job-1");
    shell.answers.set("transcribe_pcm", (args) => {
      seen.push({ stage: runner.stage, label: runner.label });
      return words[trackOf(args)];
    });
    shell.answers.set("diarize_pcm", () => [seg(0, 3000, 0), seg(3000, 6000, 1)]);
    make();
  });
  afterEach(() => {
    stopWatch();
    removeFakeShell();
    toasts.splice(0);
    localStorage.clear();
    vi.useRealTimers();
  });

  const commands = () => shell.calls.map((c) => c.name).filter((n) => n !== "log_frontend");
  const shown = () => toasts.map((t) => [t.tone, t.message]);
  const groupNames = (p: EditorProject) => p.captions.map((c) => p.captionGroups![c.groupId!]!.name);

  it("'Both' transcribes mic then voice, names the passes and diarizes the voice", async () => {
    words[VOICE] = [word("one", 500), word("two", 4000)];
    await runner.generateAutoCaptions("both");
    expect(seen).toEqual([
      { stage: "transcribe", label: "your voice" },
      { stage: "transcribe", label: "voice chat" },
    ]);
    expect(commands()).toEqual([
      "begin_caption_job",
      "ensure_whisper_model",
      "transcribe_pcm",
      "transcribe_pcm",
      "ensure_diarize_models",
      "diarize_pcm",
      "cancel_caption_job",
    ]);
    expect(shell.named("cancel_caption_job").map((c) => c.args)).toEqual([{ jobId: "job-1" }]);
    expect(host.commits).toHaveLength(1);
    expect(groupNames(host.commits[0]!)).toEqual(["You", "Friend 1", "Friend 2"]);
    expect(shown()).toEqual([["success", "Added 3 captions."]]);
    expect([runner.stage, runner.label]).toEqual(["none", ""]);
  });

  it("a voice stem without words is not diarized; one caption is singular", async () => {
    await runner.generateAutoCaptions("both");
    expect(commands()).not.toContain("ensure_diarize_models");
    expect(groupNames(host.commits[0]!)).toEqual(["You"]);
    expect(shown()).toEqual([["success", "Added 1 caption."]]);
  });

  it("no words anywhere: nothing committed and the job still released", async () => {
    words[MIC] = [];
    await runner.generateAutoCaptions("mic");
    expect(seen).toEqual([{ stage: "transcribe", label: "" }]);
    expect(host.commits).toEqual([]);
    expect(shown()).toEqual([["info", "No speech found in the selected audio."]]);
    expect(commands().at(-1)).toBe("cancel_caption_job");
  });

  it.each([
    {
      name: "an edit",
      change: () => (host.project = { ...host.project! }),
      message: "Caption generation cancelled because the edit changed.",
    },
    {
      name: "recording starting",
      change: () => (host.recording = true),
      message: "Caption generation cancelled because recording started.",
    },
  ])("$name mid-run cancels the run and commits nothing", async ({ change, message }) => {
    const gate = held<WordStamp[]>();
    shell.answers.set("transcribe_pcm", () => gate.promise);
    const done = runner.generateAutoCaptions("mic");
    await settle();
    expect(runner.stage).toBe("transcribe");
    change();
    flushSync();
    await settle();
    expect(shown()).toEqual([["info", message]]);
    expect(commands().at(-1)).toBe("cancel_caption_job");
    // The native side then answers, too late: no error and no commit.
    gate.reject("caption job was cancelled");
    await done;
    expect(host.commits).toEqual([]);
    expect(shown()).toEqual([["info", message]]);
    expect(runner.stage).toBe("none");
  });

  it("a failed speaker identification keeps one 'Voice chat' group", async () => {
    words[VOICE] = [word("one", 500), word("two", 4000)];
    shell.answers.set("ensure_diarize_models", () => {
      throw "model download failed";
    });
    await runner.generateAutoCaptions("voice");
    expect(groupNames(host.commits[0]!)).toEqual(["Voice chat", "Voice chat"]);
    expect(Object.values(host.commits[0]!.captionGroups!)).toEqual([{ name: "Voice chat" }]);
    expect(shown()).toEqual([
      ["info", "Couldn't tell the voices apart, so voice chat is grouped as one."],
      ["success", "Added 2 captions."],
    ]);
    expect(shell.named("log_frontend").map((c) => c.args)).toContainEqual({
      level: "warn",
      message: "Speaker identification failed: model download failed",
      context: "auto-captions",
    });
  });

  it.each([
    { name: "a job already active", command: "begin_caption_job", text: "a caption job is already active", released: 0 },
    { name: "no configured model", command: "ensure_whisper_model", text: NOT_CONFIGURED, released: 1 },
    { name: "an unreadable track", command: "extract", text: "Couldn't read selected audio track 1 to transcribe.", released: 1 },
  ])("$name: the native text as a warning, the job released once", async ({ command, text, released }) => {
    if (command === "extract") make({ extractMonoPcm16k: () => Promise.reject(new Error(text)) });
    else
      shell.answers.set(command, () => {
        throw text;
      });
    await runner.generateAutoCaptions("mic");
    expect(shown()).toEqual([["warning", text]]);
    expect(host.commits).toEqual([]);
    expect(shell.named("cancel_caption_job")).toHaveLength(released);
    expect(runner.busy).toBe(false);
  });

  it("download progress moves the percent of the current run only", async () => {
    const gate = held<null>();
    shell.answers.set("ensure_whisper_model", () => gate.promise);
    const done = runner.generateAutoCaptions("mic");
    await settle();
    const emit = (downloaded: number, total: number) => {
      shell.emit("torvex://whisper-model-progress", { downloaded, total });
      return runner.percent;
    };
    expect([emit(1, 3), emit(5, 0), emit(7, 4)]).toEqual([33, 0, 100]);
    gate.resolve(null);
    await done;
  });

  it("reads the speaker hint once per run and sends it", async () => {
    words[VOICE] = [word("one", 500)];
    localStorage.setItem(SPEAKER_HINT_KEY, "3");
    make();
    await runner.generateAutoCaptions("voice");
    const headers = (shell.named("diarize_pcm")[0]!.args as { headers: Record<string, string> }).headers;
    expect(headers["x-num-speakers"]).toBe("3");
  });

  it.each([
    ["3", 3],
    ["7", 0],
    ["x", 0],
    [" 2", 0],
    [null, 0],
  ])("stored hint %j reads %d", (stored, hint) => {
    const storage = { getItem: () => stored } as unknown as Storage;
    expect(readSpeakerHint(storage)).toBe(hint);
  });

  it("storage that throws reads 0, and a choice still holds for the next run", async () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    } as unknown as Storage;
    expect(readSpeakerHint(broken)).toBe(0);
    make({ storage: () => broken });
    runner.setSpeakerHint(4);
    words[VOICE] = [word("one", 500)];
    await runner.generateAutoCaptions("voice");
    const headers = (shell.named("diarize_pcm")[0]!.args as { headers: Record<string, string> }).headers;
    expect(headers["x-num-speakers"]).toBe("4");
  });
});

describe("the busy flag of a caption run", () => {
  class Actions extends ActionStore {}
  let shell: FakeShell;
  let store: Actions;
  beforeEach(() => {
    vi.useFakeTimers();
    shell = nativeShell();
    shell.answers.set("begin_caption_job", () => "job-1");
    shell.answers.set("transcribe_pcm", () => [word("hi", 0)]);
  });
  afterEach(() => {
    store.disposeEffectsForTests();
    removeFakeShell();
    toasts.splice(0);
    vi.useRealTimers();
  });

  const busy = () => shell.named("set_ui_busy").map((c) => (c.args as { busy: boolean }).busy);
  const runnerOn = (host: FakeHost) =>
    new AutoCaptionRunner(host, {
      extractMonoPcm16k: async () => new Float32Array(4),
      busyHold: (work) => store.busyHold(work),
    });

  it.each(["ok", "fail"])("is raised once and cleared once (%s)", async (outcome) => {
    store = new Actions({ captureFrame: async () => null });
    if (outcome === "fail")
      shell.answers.set("transcribe_pcm", () => {
        throw "transcription failed";
      });
    await runnerOn(new FakeHost(project())).generateAutoCaptions("mic");
    expect(busy()).toEqual([true, false]);
    expect(shell.named("cancel_caption_job")).toHaveLength(1);
  });

  it("an export overlapping the run shares one hold", async () => {
    const render = held<{ bytes: Uint8Array; width: number; height: number; durationSeconds: number }>();
    store = new Actions({
      captureFrame: async () => null,
      renderer: { ...webRenderer, webExportSupported: () => true, runWebExport: () => render.promise },
    });
    shell.serviceAnswers.set("dialog.save", () => "/out/copy.mp4");
    shell.answers.set("save_exported_clip", () => "/out/copy.mp4");
    const gate = held<WordStamp[]>();
    shell.answers.set("transcribe_pcm", () => gate.promise);
    const run = runnerOn(new FakeHost(project())).generateAutoCaptions("mic");
    await settle();
    const exported = store.exportComposition(project(), "file");
    await settle();
    gate.resolve([word("hi", 0)]);
    await run;
    expect(busy()).toEqual([true]);
    render.resolve({ bytes: new Uint8Array([1]), width: 1280, height: 720, durationSeconds: 30 });
    await exported;
    expect(busy()).toEqual([true, false]);
  });
});
