// Where a game's artwork comes from and in which order it is tried, how a
// capture source or a clip's game name finds its installed game, and the
// initials and hue of the tile drawn when nothing loads.

import type { InstalledGame } from "../backend/types";
import type { CaptureSource } from "../store/base.svelte";
import { normalizeGameName } from "./artTable";
import { DETECTABLE_GAME_ART } from "./curated";

export { normalizeGameName } from "./artTable";
// One hue rule for sources, clips and games.
export { thumbHue as hueOf } from "../errors/recordingError";

export interface ArtHosts {
  /** The store's CDN, for legacy headers. */
  store: string;
  /** The chat service's CDN, for curated icons. */
  icons: string;
}

// Build settings; the test harness points them elsewhere.
const hosts: ArtHosts = { store: __TORVEX_STORE_CDN__, icons: __TORVEX_ICON_CDN__ };

export function setArtHosts(next: Partial<ArtHosts>): void {
  if (next.store) hosts.store = next.store.replace(/\/+$/, "");
  if (next.icons) hosts.icons = next.icons.replace(/\/+$/, "");
}

export function curatedIcon(name: string): string | null {
  const row = DETECTABLE_GAME_ART.get(normalizeGameName(name));
  if (!row) return null;
  return `${hosts.icons}/app-icons/${row[0]}/${row[1]}.png?size=512`;
}

export function legacyHeader(steamAppId: string): string {
  return `${hosts.store}/steam/apps/${encodeURIComponent(steamAppId)}/header.jpg`;
}

/** Best first, blanks dropped, each address once. */
function distinct(candidates: readonly (string | null | undefined)[]): string[] {
  const seen = new Set<string>();
  for (const c of candidates) if (c) seen.add(c);
  return [...seen];
}

/** Store art, legacy header, curated icon, executable icon. */
export function artChain(game: InstalledGame): string[] {
  return distinct([
    game.artUrl,
    game.steamAppId ? legacyHeader(game.steamAppId) : null,
    curatedIcon(game.name),
    game.iconDataUrl,
  ]);
}

export function gameIcon(game: InstalledGame): string | null {
  return artChain(game)[0] ?? null;
}

const words = (name: string) => name.toLowerCase().split(/[^a-z0-9]+/).filter(Boolean);
const SEQUEL = /^(?:[0-9]+|[ivx]{2,})$/;

/** Whether two names from different databases name the same game. */
export function namesMatch(a: string, b: string): boolean {
  const na = normalizeGameName(a);
  const nb = normalizeGameName(b);
  if (na.length < 4 || nb.length < 4) return false;
  if (na === nb) return true;
  const [shorter, longer] = nb.length < na.length ? [b, a] : [a, b];
  const needle = words(shorter);
  const hay = words(longer);
  if (needle.join("").length < 6) return false;
  for (let at = 0; at + needle.length <= hay.length; at++) {
    if (needle.every((w, i) => hay[at + i] === w)) {
      const next = hay[at + needle.length];
      return next === undefined || !SEQUEL.test(next);
    }
  }
  return false;
}

/** The installed game behind a capture source (a detected game's process
 * path is often hidden by anti-cheat, so the name can match alone). */
export function gameForSource(
  source: Pick<CaptureSource, "name" | "executablePath">,
  games: readonly InstalledGame[],
): InstalledGame | null {
  const exe = source.executablePath?.toLowerCase() ?? "";
  const exact = games.find(
    (g) =>
      g.name === source.name ||
      (exe !== "" && g.installPath !== "" && exe.startsWith(g.installPath.toLowerCase())),
  );
  return exact ?? games.find((g) => namesMatch(g.name, source.name)) ?? null;
}

export function gameForName(name: string, games: readonly InstalledGame[]): InstalledGame | null {
  return games.find((g) => g.name === name) ?? games.find((g) => namesMatch(g.name, name)) ?? null;
}

/** Wide art of a capture source. */
export function sourceArt(
  source: Pick<CaptureSource, "name" | "executablePath">,
  games: readonly InstalledGame[],
): string | null {
  const game = gameForSource(source, games);
  return game ? gameIcon(game) : curatedIcon(source.name);
}

export function clipGameArt(name: string, games: readonly InstalledGame[]): string | null {
  const game = gameForName(name, games);
  return game ? gameIcon(game) : curatedIcon(name);
}

/** Square art for 16 to 18 px slots, where a cropped banner shows a sliver. */
export function squareSourceArt(
  source: Pick<CaptureSource, "name" | "executablePath">,
  games: readonly InstalledGame[],
): string | null {
  const curated = curatedIcon(source.name);
  if (curated) return curated;
  const game = gameForSource(source, games);
  if (game) {
    const own = curatedIcon(game.name) ?? game.iconDataUrl ?? null;
    if (own) return own;
  }
  return sourceArt(source, games);
}

const MINOR = new Set(["a", "an", "and", "of", "the", "to", "in", "on", "for"]);

export function initials(name: string): string {
  const parts = name
    .replace(/[™®©:]/g, " ")
    .split(/[\s\-_]+/)
    .map((w) => w.replace(/[^\p{L}\p{N}]/gu, ""))
    .filter(Boolean);
  if (parts.length === 0) return "?";
  const kept = [
    parts[0]!,
    ...parts
      .slice(1)
      .filter((w) => !MINOR.has(w.toLowerCase()) && !/^[A-Z]{1,2}$/.test(w) && !/^[IVX]+$/.test(w)),
  ];
  return kept
    .slice(0, 2)
    .map((w) => [...w][0]!.toUpperCase())
    .join("");
}
