import { flushSync, mount, unmount } from "svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeShell } from "../../../backend/tests/fakeShell";
import { removeFakeShell } from "../../../backend/tests/fakeShell";
import { held, nativeShell, settle } from "../../../store/tests/fixture";
import { toasts } from "../../../toasts/toasts.svelte";
import { type AudioStem, createProjectFromClip } from "../../edl";
import AutoCaptionControls from "../AutoCaptionControls.svelte";
import { FakeHost } from "./fakeHost.svelte";

const PAUSED = "Auto captions are paused while recording (they're CPU-heavy).";
const NOTE = "Clips recorded with separate voice tracks get a caption lane for each friend.";
const NONE = "This clip has no recorded speech track to caption.";

function hostWith(stems: AudioStem[]): FakeHost {
  const p = createProjectFromClip({ id: "c1", duration: "00:30", resolution: "1280x720", localPath: "/c1.mp4" });
  return new FakeHost({ ...p, stems });
}

describe("the auto-caption controls", () => {
  let shell: FakeShell;
  let root: ReturnType<typeof mount> | null = null;
  let host: FakeHost;

  function show(stems: AudioStem[]) {
    host = hostWith(stems);
    root = mount(AutoCaptionControls, {
      target: document.body,
      props: { host, deps: { extractMonoPcm16k: async () => new Float32Array(8), busyHold: (w) => w() } },
    });
    flushSync();
  }

  beforeEach(() => {
    vi.useFakeTimers();
    shell = nativeShell();
    shell.answers.set("begin_caption_job", () => "job-1");
  });
  afterEach(() => {
    if (root) unmount(root);
    root = null;
    document.body.innerHTML = "";
    removeFakeShell();
    toasts.splice(0);
    localStorage.clear();
    vi.useRealTimers();
  });

  const buttons = () => [...document.querySelectorAll("button")];
  const labels = () => buttons().map((b) => b.textContent!.trim());
  const text = () => document.body.textContent!.replace(/\s+/g, " ");

  it.each([
    {
      name: "game and desktop only",
      stems: [
        { label: "Game", trackIndex: 1 },
        { label: "Desktop", trackIndex: 2 },
      ],
      buttons: [],
      note: NONE,
    },
    { name: "one mix, no separate track", stems: [{ label: "Clip", trackIndex: 0 }], buttons: ["Auto captions"], note: NOTE },
    { name: "a separate mic", stems: [{ label: "Mic", trackIndex: 1 }], buttons: ["Auto captions"], note: null },
    {
      name: "mic and voice chat",
      stems: [
        { label: "Mic", trackIndex: 1 },
        { label: "Discord", trackIndex: 2 },
      ],
      buttons: ["My voice", "Voice chat", "Both", "Auto", "2", "3", "4"],
      note: null,
    },
    {
      name: "voice chat alone",
      stems: [{ label: "Voice", trackIndex: 2 }],
      buttons: ["Auto captions", "Auto", "2", "3", "4"],
      note: null,
    },
  ])("$name", ({ stems, buttons: expected, note }) => {
    show(stems);
    expect(labels()).toEqual(expected);
    for (const n of [NOTE, NONE]) expect(text().includes(n)).toBe(n === note);
    expect(text().includes("Speakers in voice chat")).toBe(expected.includes("Auto"));
  });

  it("tooltips and the disabled state follow recording and the playable address", () => {
    show([
      { label: "Mic", trackIndex: 1 },
      { label: "Discord", trackIndex: 2 },
    ]);
    const runs = () => buttons().slice(0, 3);
    expect(runs().map((b) => [b.disabled, b.title])).toEqual([
      [false, "Caption my voice"],
      [false, "Caption voice chat"],
      [false, "Caption both"],
    ]);
    host.recording = true;
    flushSync();
    expect(runs().map((b) => [b.disabled, b.title])).toEqual(Array(3).fill([true, PAUSED]));
    host.recording = false;
    host.sourceUrl = null;
    flushSync();
    expect(runs().every((b) => b.disabled)).toBe(true);
  });

  it("shows the stages while busy and cancels from its button", async () => {
    const model = held<null>();
    const words = held<unknown>();
    shell.answers.set("ensure_whisper_model", () => model.promise);
    shell.answers.set("transcribe_pcm", () => words.promise);
    show([
      { label: "Mic", trackIndex: 1 },
      { label: "Discord", trackIndex: 2 },
    ]);
    buttons()[2]!.click();
    await settle();
    const status = () => document.querySelector(".status-text")?.textContent?.trim();
    expect(status()).toBe("Downloading speech model… 0%");
    shell.emit("torvex://whisper-model-progress", { downloaded: 1, total: 4 });
    flushSync();
    expect(status()).toBe("Downloading speech model… 25%");
    model.resolve(null);
    await settle();
    expect(status()).toBe("Transcribing your voice…");
    expect(labels()).toEqual(["Cancel"]);
    buttons()[0]!.click();
    await settle();
    expect(shell.named("cancel_caption_job")).toHaveLength(1);
    words.reject("caption job was cancelled");
    await settle();
    expect(status()).toBeUndefined();
    expect(host.commits).toEqual([]);
    expect(toasts).toEqual([]);
  });

  it("keeps the chosen speaker count", () => {
    show([{ label: "Discord", trackIndex: 2 }]);
    buttons().find((b) => b.textContent!.trim() === "3")!.click();
    flushSync();
    expect(localStorage.getItem("torvex.captions.voiceSpeakerHint")).toBe("3");
    const pressed = buttons().filter((b) => b.getAttribute("aria-pressed") === "true");
    expect(pressed.map((b) => [b.textContent!.trim(), b.title])).toEqual([
      ["3", "Identify up to 3 speakers; uncertain speech stays unassigned"],
    ]);
  });
});
