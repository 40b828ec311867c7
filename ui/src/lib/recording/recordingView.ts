// What the recording controls show, derived from the store's recording state.

import type { CaptureSource } from "../store/base.svelte";

/** round(min(buffered, or the clip length when none, and the clip length)). */
export function readySeconds(buffered: number | null | undefined, clipLength: number): number {
  const have = buffered && buffered > 0 ? buffered : clipLength;
  return Math.round(Math.min(have, clipLength));
}

export function clock(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

export interface IdleText {
  title: string;
  detail: string;
  /** A start that nobody watched failed; the detail says why. */
  failed?: boolean;
}

/** The rail's words for a start that failed on its own (auto-record, the toggle key). */
export function failedStartText(failure: { game: string | null; message: string }): IdleText {
  const detail = failure.game ? `${failure.game} \u2014 ${failure.message}` : failure.message;
  return { title: "Couldn\u2019t start recording", detail, failed: true };
}

export function idleText(
  autoRecord: boolean,
  games: readonly CaptureSource[],
  sources: readonly CaptureSource[],
  selected: CaptureSource,
): IdleText {
  if (autoRecord) {
    return games.length === 0
      ? { title: "Waiting for a game", detail: "Waiting for a game" }
      : { title: "Not recording", detail: "Auto-start is on" };
  }
  return {
    title: "Not recording",
    detail: sources.length > 0 ? `Ready: ${selected.name}` : "No game detected yet",
  };
}

/** A subtitle's parts ("·" or "•" between them), blanks dropped. */
export function subtitleParts(subtitle: string): string[] {
  return subtitle
    .split(/[·•]/)
    .map((p) => p.trim())
    .filter(Boolean);
}

/** A monitor's subtitle without the "Primary" and "Secondary" parts. */
export function monitorSubtitle(subtitle: string): string {
  return subtitleParts(subtitle)
    .filter((p) => p !== "Primary" && p !== "Secondary")
    .join(" · ");
}
