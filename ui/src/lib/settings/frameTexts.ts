// Texts of the settings frame: the section list, the disclosures, the search
// and the status line.

export type SectionId =
  | "recording"
  | "audio"
  | "hotkeys"
  | "games"
  | "storage"
  | "shares"
  | "account"
  | "general";

export const SECTIONS: readonly { id: SectionId; label: string }[] = [
  { id: "recording", label: "Video quality" },
  { id: "audio", label: "Audio" },
  { id: "hotkeys", label: "Hotkeys" },
  { id: "games", label: "Auto-record" },
  { id: "storage", label: "Storage" },
  { id: "shares", label: "Sharing" },
  { id: "account", label: "Account" },
  { id: "general", label: "App" },
];

export type DisclosureId = "video" | "audio" | "hotkeys" | "app";

export const DISCLOSURES: Record<DisclosureId, string> = {
  video: "More video options",
  audio: "More audio options",
  hotkeys: "Hotkeys don't work in a game?",
  app: "Troubleshooting",
};

export const FRAME_TEXT = {
  title: "Settings",
  sectionsLabel: "Settings sections",
  search: "Search settings",
  noResults: "Nothing matches. Try “fps”, “mic” or “discord”.",
  saving: "Saving…",
  saved: "Changes save automatically",
  updateBadge: "Update",
  reset: "Reset to defaults",
  resetConfirm: "Reset",
  resetCancel: "Cancel",
  backToDefaults: "Back to defaults",
} as const;

/** How long "Back to defaults" shows after a reset. */
export const BACK_TO_DEFAULTS_MS = 2500;

export function resultCountText(n: number): string {
  return `${n} ${n === 1 ? "setting" : "settings"}`;
}

export function resetQuestion(title: string): string {
  return `Reset ${title.toLowerCase()} to defaults?`;
}

export function sectionLabel(id: string): string {
  return SECTIONS.find((s) => s.id === id)?.label ?? id;
}
