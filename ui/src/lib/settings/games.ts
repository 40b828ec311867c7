// The Auto-record section's lists: games (with the ones the user added)
// and the other apps the scanner found.

import type { InstalledGame } from "../backend/types";

export const CUSTOM_LAUNCHER = "Custom";

export const isCustomGame = (g: InstalledGame) => g.launcher === CUSTOM_LAUNCHER;

export function splitGames(all: readonly InstalledGame[]): { games: InstalledGame[]; other: InstalledGame[] } {
  const games: InstalledGame[] = [];
  const other: InstalledGame[] = [];
  for (const g of all) (g.kind === "other" && !isCustomGame(g) ? other : games).push(g);
  return { games, other };
}
