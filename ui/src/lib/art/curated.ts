// The curated square icons, generated from the shared art table at build time.

import { entries } from "virtual:detectable-game-art";

/** Normalised game name → [application id, icon hash]. */
export const DETECTABLE_GAME_ART: ReadonlyMap<string, readonly [string, string]> = new Map(
  entries.map(([slug, id, hash]) => [slug, [id, hash] as const]),
);
