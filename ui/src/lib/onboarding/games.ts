// The chips of "Games on this PC": running game sources first, then
// installed games not already running.

import type { InstalledGame } from "../backend/types";
import type { CaptureSource } from "../store/base.svelte";
import { isCustomGame } from "../settings/games";

export type GameChip =
  | { kind: "running"; source: CaptureSource; name: string }
  | { kind: "installed"; game: InstalledGame; name: string; steamAppId: string | null };

export const MAX_CHIPS = 6;
const STEAM_ID = /^\d{1,10}$/;

export function gameChips(sources: readonly CaptureSource[], games: readonly InstalledGame[]): GameChip[] {
  const running = sources.filter((s) => s.kind === "game" && s.subtitle.toLowerCase().startsWith("running"));
  const names = new Set(running.map((s) => s.name.toLowerCase()));
  const chips: GameChip[] = running.map((source) => ({ kind: "running", source, name: source.name }));
  for (const game of games) {
    if (game.kind === "other" && !isCustomGame(game)) continue;
    const lower = game.name.toLowerCase();
    if (names.has(lower)) continue;
    names.add(lower);
    const id = game.steamAppId?.trim() ?? "";
    chips.push({ kind: "installed", game, name: game.name, steamAppId: STEAM_ID.test(id) ? id : null });
  }
  return chips.slice(0, MAX_CHIPS);
}

export function steamLaunchUrl(appId: string): string {
  return `steam://rungameid/${appId}`;
}

/** Up to three window or monitor sources, for "Record". */
export function otherSources(sources: readonly CaptureSource[]): CaptureSource[] {
  return sources.filter((s) => s.kind === "window" || s.kind === "monitor").slice(0, 3);
}

/** The clip the first-clip panel shows. */
export function newestClip<T extends { capturedAtMs: number }>(clips: readonly T[]): T | null {
  let newest: T | null = null;
  for (const clip of clips) if (!newest || clip.capturedAtMs > newest.capturedAtMs) newest = clip;
  return newest;
}
