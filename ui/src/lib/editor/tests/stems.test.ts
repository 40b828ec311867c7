// @vitest-environment node
import { describe, expect, it } from "vitest";
import { prettyStemLabel } from "../stems";

describe("prettyStemLabel", () => {
  it.each([
    ["target", "Game"],
    [" GAME ", "Game"],
    ["target_1234", "Game"],
    ["Microphone", "Mic"],
    ["mic", "Mic"],
    ["system", "Desktop"],
    ["Everything", "Desktop"],
    ["app:Discord.EXE", "Discord"],
    ["app:spotify", "spotify"],
    ["Line in", "Line in"],
  ])("%s → %s", (raw, want) => {
    expect(prettyStemLabel(raw)).toBe(want);
  });
});
