// The library's visible list: pills, game, search and sort, shared with the
// clip view's previous/next so both walk the same list.

import { type Clip, type DaySection, daySection, sizeMb } from "../store/clips.svelte";

export type LibraryPill = "All" | "Starred" | "Shared" | "Backed up";
export type LibrarySort = "recent" | "oldest" | "largest" | "smallest" | "longest";

export const PILLS: readonly LibraryPill[] = ["All", "Starred", "Shared", "Backed up"];
export const SORT_LABELS: Record<LibrarySort, string> = {
  recent: "Most recent",
  oldest: "Oldest first",
  largest: "Largest first",
  smallest: "Smallest first",
  longest: "Longest first",
};

export interface LibraryFilter {
  pill: LibraryPill;
  sort: LibrarySort;
  game: string | null;
  query: string;
}

/** "mm:ss" (or "h:mm:ss") as seconds; anything else 0. */
export function durationSeconds(text: string): number {
  const parts = text.trim().split(":");
  if (parts.length < 2 || parts.some((p) => !/^\d+$/.test(p))) return 0;
  return parts.reduce((total, part) => total * 60 + Number(part), 0);
}

function keeps(clip: Clip, filter: LibraryFilter, query: string): boolean {
  if (filter.pill === "Starred" && !clip.starred) return false;
  if (filter.pill === "Shared" && !(clip.shareCount > 0)) return false;
  if (filter.pill === "Backed up" && !clip.cloudSaved) return false;
  if (filter.game !== null && clip.game !== filter.game) return false;
  if (query === "") return true;
  return searchKey(clip.title).includes(query) || searchKey(clip.game).includes(query);
}

const finiteOr0 = (n: number) => (Number.isFinite(n) ? n : 0);

/** Orders two clips by the sort; 0 for ties (the sort is stable). */
export function compareClips(a: Clip, b: Clip, sort: LibrarySort): number {
  switch (sort) {
    case "recent":
      return finiteOr0(a.capturedAgeHours) - finiteOr0(b.capturedAgeHours);
    case "oldest":
      return finiteOr0(b.capturedAgeHours) - finiteOr0(a.capturedAgeHours);
    case "largest":
      return finiteOr0(b.sizeBytes) - finiteOr0(a.sizeBytes);
    case "smallest":
      return finiteOr0(a.sizeBytes) - finiteOr0(b.sizeBytes);
    case "longest":
      return durationSeconds(b.duration) - durationSeconds(a.duration);
  }
}

/** Lower case without accents, so "epic" finds "Épic". */
function searchKey(text: string): string {
  return text.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
}

export function filterAndSort(clips: readonly Clip[], filter: LibraryFilter): Clip[] {
  const query = searchKey(filter.query.trim());
  return clips.filter((c) => keeps(c, filter, query)).sort((a, b) => compareClips(a, b, filter.sort));
}

export function matchesFilter(clip: Clip, filter: LibraryFilter): boolean {
  return keeps(clip, filter, searchKey(filter.query.trim()));
}

/** The clip view's chip; empty for the default list. */
export function filterLabel(filter: LibraryFilter): string {
  const parts: string[] = [];
  if (filter.pill !== "All") parts.push(filter.pill);
  if (filter.game) parts.push(filter.game);
  const query = filter.query.trim();
  if (query) parts.push(`“${query}”`);
  if (filter.sort !== "recent") parts.push(SORT_LABELS[filter.sort]);
  return parts.join(", ");
}

export function isDefaultList(filter: LibraryFilter): boolean {
  return filter.sort === "recent" && filter.pill === "All" && filter.game === null && filter.query.trim() === "";
}

export interface ClipGroup {
  heading: string;
  clips: Clip[];
}

const SECTION_ORDER: readonly DaySection[] = ["Today", "Yesterday", "This week", "Earlier"];
const FLAT_HEADINGS: Record<string, string> = {
  largest: "Largest clips",
  smallest: "Smallest clips",
  longest: "Longest clips",
};

/** Day sections for the time sorts (reversed for oldest), else one flat list. */
export function groupClips(clips: readonly Clip[], sort: LibrarySort, nowMs: number): ClipGroup[] {
  if (sort !== "recent" && sort !== "oldest") {
    return clips.length ? [{ heading: FLAT_HEADINGS[sort]!, clips: [...clips] }] : [];
  }
  const bySection = new Map<DaySection, Clip[]>();
  for (const clip of clips) {
    const section = daySection(clip.capturedAtMs, nowMs);
    const list = bySection.get(section) ?? [];
    list.push(clip);
    bySection.set(section, list);
  }
  const order = sort === "oldest" ? [...SECTION_ORDER].reverse() : SECTION_ORDER;
  return order.filter((s) => bySection.has(s)).map((s) => ({ heading: s, clips: bySection.get(s)! }));
}

const KINDS: Partial<Record<LibraryPill, string>> = {
  Starred: "starred",
  Shared: "shared",
  "Backed up": "backed-up",
};

export function countText(n: number, filter: LibraryFilter): string {
  const words = [String(n)];
  const kind = KINDS[filter.pill];
  if (kind) words.push(kind);
  if (filter.game) words.push(filter.game);
  words.push(n === 1 ? "clip" : "clips");
  const query = filter.query.trim();
  return words.join(" ") + (query ? ` matching “${query}”` : "");
}

/** "{n} clips saved this week, mostly {game}."; ties go to the library's order. */
export function footerText(clips: readonly Clip[], nowMs: number): string {
  const week = clips.filter((c) => daySection(c.capturedAtMs, nowMs) !== "Earlier");
  const counts = new Map<string, number>();
  for (const clip of week) counts.set(clip.game, (counts.get(clip.game) ?? 0) + 1);
  let top: string | null = null;
  for (const [game, count] of counts) {
    // Map order is first appearance, so a strict > keeps the earlier one on a tie.
    if (top === null || count > counts.get(top)!) top = game;
  }
  const head = `${week.length} ${week.length === 1 ? "clip" : "clips"} saved this week`;
  return top ? `${head}, mostly ${top}.` : `${head}.`;
}

export function selectionSizeText(clips: readonly Clip[]): string {
  const mb = clips.reduce((n, c) => n + sizeMb(c.size), 0);
  return mb >= 1024 ? `${(mb / 1024).toFixed(2)} GB` : `${Math.round(mb)} MB`;
}

export function deleteQuestion(clips: readonly Clip[]): string {
  const n = clips.length;
  const cloud = clips.some((c) => c.cloudSaved) ? " and their cloud copies" : "";
  return `Delete ${n} ${n === 1 ? "clip" : "clips"}${cloud}? This can’t be undone.`;
}

export function moveText(n: number, label: string | null | undefined): string {
  return `Moving ${n} ${n === 1 ? "clip" : "clips"} to ${label || "the new location"}…`;
}
