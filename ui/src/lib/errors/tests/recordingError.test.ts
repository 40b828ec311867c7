// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  backendError,
  DEFAULT_FALLBACK,
  type EncoderSetting,
  mapRecordingError,
  surfacedErrorText,
  thumbHue,
} from "../recordingError";

const HINT = " If this keeps happening, switch to Compatibility mode in Settings → Advanced.";
const FALLBACK = "Could not save settings.";

describe("mapRecordingError", () => {
  interface Case {
    error: unknown;
    encoder?: EncoderSetting;
    want: string;
  }
  const cases: Case[] = [
    { error: "No capture sources found", want: "No capture source is selected yet." },
    { error: "invalid source_id", want: "No capture source is selected yet." },
    { error: "recording is already active", want: "Recording is already running." },
    // Rule 2 first: "already active" does not contain "not active".
    { error: "recording is not active", want: "Start recording before saving a clip." },
    {
      error: "timed out waiting for the FIRST VIDEO FRAME",
      want:
        "Torvexd can see that window, but Windows Graphics Capture is not receiving video " +
        "frames from it. Bring the game forward for a moment, or switch to monitor capture.",
    },
    {
      error: "the window must be visible and updating",
      want:
        "Torvexd can see that window, but Windows Graphics Capture is not receiving video " +
        "frames from it. Bring the game forward for a moment, or switch to monitor capture.",
    },
    {
      error: "replay buffer is empty",
      want: "Torvexd is still filling the clip buffer. Try again in a moment.",
    },
    {
      error: "no finished segment yet",
      want: "Torvexd is still filling the clip buffer. Try again in a moment.",
    },
    {
      error: "NVENC API error: EncodeFailed",
      encoder: "GPU",
      want: `NVENC API error: EncodeFailed.${HINT}`,
    },
    {
      error: "NVENC API error: EncodeFailed",
      encoder: "Compatibility",
      want: "Compatibility (Media Foundation) recording failed: NVENC API error: EncodeFailed.",
    },
    // Trimmed, and no second full stop.
    {
      error: "  Media Foundation encoder refused the type.  ",
      want: `Media Foundation encoder refused the type.${HINT}`,
    },
    {
      error: new Error("adapter failure: wgc item closed"),
      want: "That capture source is not available anymore. Pick another source and try again.",
    },
    {
      error: "window handle is gone",
      want: "That capture source is not available anymore. Pick another source and try again.",
    },
    { error: "disk is full", want: FALLBACK },
    { error: "", want: FALLBACK },
  ];
  it.each(cases)("$error ($encoder)", (c) => {
    expect(mapRecordingError(c.error, FALLBACK, c.encoder)).toBe(c.want);
  });

  it("falls back to the default sentence", () => {
    expect(mapRecordingError("strange")).toBe(DEFAULT_FALLBACK);
  });
});

describe("surfacing", () => {
  it("shows the error's own text when only the fallback matched", () => {
    expect(surfacedErrorText("disk is full", FALLBACK)).toBe("disk is full");
    expect(surfacedErrorText("", FALLBACK)).toBe(FALLBACK);
    expect(surfacedErrorText(undefined, FALLBACK)).toBe(FALLBACK);
    expect(surfacedErrorText("recording is not active", FALLBACK)).toBe(
      "Start recording before saving a clip.",
    );
  });

  it("rethrows the caught error, or a new one with the text", () => {
    const shown: string[] = [];
    const caught = new Error("recording is already active");
    expect(() => backendError(caught, (m) => shown.push(m), FALLBACK)).toThrow(caught);
    let thrown: unknown;
    try {
      backendError("disk is full", (m) => shown.push(m), FALLBACK);
    } catch (e) {
      thrown = e;
    }
    expect(thrown).toBeInstanceOf(Error);
    expect((thrown as Error).message).toBe("disk is full");
    expect(shown).toEqual(["Recording is already running.", "disk is full"]);
  });
});

describe("thumbHue", () => {
  // Floating-point arithmetic would give 120, 168 and 168 for the first three.
  const cases = [
    { id: "wgc://monitor/1", hue: 77 },
    { id: "wgc://window/0x1a2b3c", hue: 144 },
    { id: "0196f3a2-7c4e-7d31-9a55-1c2b3d4e5f60", hue: 129 },
    { id: "", hue: 0 },
  ];
  it.each(cases)("$id -> $hue", ({ id, hue }) => {
    expect(thumbHue(id)).toBe(hue);
  });
});
