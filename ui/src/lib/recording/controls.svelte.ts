// State the rail tile, the band pill and the one recording popover share,
// and the actions behind their buttons.

import { gameForSource, squareSourceArt, sourceArt } from "../art/gameArt";
import { app } from "../store/index.svelte";
import { clock, failedStartText, idleText, readySeconds } from "./recordingView";

export type Busy = "start" | "stop" | "clip" | null;

export type Trigger = "rail" | "pill";

export const recordingUi = $state({
  open: false,
  /** The rail stays widened only for its own popover; the band's pill
   * opens it below itself. */
  from: "rail" as Trigger,
  otherWindows: false,
  busy: null as Busy,
});

export function togglePopover(from: Trigger = "rail"): void {
  recordingUi.open = !(recordingUi.open && recordingUi.from === from);
  recordingUi.from = from;
}

export function closePopover(): void {
  recordingUi.open = false;
}

/** Derived texts, read inside components (reactive through the store). */
export function recordingFacts() {
  const source = app.captureSource;
  const auto = app.settings.autoStartDetectedGames && source.kind === "game";
  const ready = clock(readySeconds(app.recordingBufferedSeconds, app.settings.clipLength));
  const idle = app.startFailure
    ? failedStartText(app.startFailure)
    : idleText(app.settings.autoStartDetectedGames, app.detectedGames, app.sources, source);
  const games = app.installedGames;
  return {
    source,
    auto,
    ready,
    idle,
    wideArt: source.kind === "game" ? sourceArt(source, games) : null,
    squareArt: source.kind === "game" ? squareSourceArt(source, games) : null,
    matched: gameForSource(source, games),
  };
}

const blocked = () => recordingUi.busy !== null || app.recordingTransitionPending;

export async function toggleRecording(): Promise<void> {
  if (blocked()) return;
  const stopping = app.recording;
  recordingUi.busy = stopping ? "stop" : "start";
  try {
    await (stopping ? app.stopRecording() : app.startRecording());
  } catch {
    // The mapped text is in backendError already; the tile follows the recorder.
    await app.refreshRecordingStatus({ preserveError: true });
  } finally {
    recordingUi.busy = null;
  }
}

export async function saveClip(): Promise<void> {
  if (blocked()) return;
  recordingUi.busy = "clip";
  try {
    await app.saveLastClip();
    closePopover();
  } catch {
    // Shown in the popover.
  } finally {
    recordingUi.busy = null;
  }
}
