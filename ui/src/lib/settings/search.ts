// The index of every setting and the search over it.

import { type DisclosureId, type SectionId, sectionLabel } from "./frameTexts";

export interface SettingEntry {
  id: string;
  section: SectionId;
  label: string;
  keywords: string;
  disclosure?: DisclosureId;
}

const e = (
  id: string,
  section: SectionId,
  label: string,
  keywords: string,
  disclosure?: DisclosureId,
): SettingEntry => (disclosure ? { id, section, label, keywords, disclosure } : { id, section, label, keywords });

export const SETTINGS_INDEX: readonly SettingEntry[] = [
  e("quality", "recording", "Quality preset", "performance balanced high preset"),
  e("clip-length", "recording", "Clip length", "buffer replay seconds minutes duration how far back"),
  e("estimate", "recording", "File size and memory", "size mb gb ram memory estimate impact performance lag"),
  e("resolution", "recording", "Resolution", "720p 1080p 1440p 4k custom width height"),
  e("fps", "recording", "Frame rate", "fps 30 60 120 144 240 smooth"),
  e("bitrate", "recording", "Bitrate", "mbps quality auto bitrate", "video"),
  e("encoder", "recording", "Encoder", "gpu nvenc amf quicksync compatibility media foundation", "video"),
  e("codec", "recording", "Video format", "codec h264 h.264 hevc h265 av1", "video"),
  e("buffer", "recording", "Where the replay is kept", "buffer storage ram files disk memory", "video"),
  e("hdr", "recording", "HDR", "hdr10 high dynamic range passthrough", "video"),
  e("in-clip", "audio", "What you'll hear in clips", "sources summary"),
  e("audio-mode", "audio", "What gets recorded", "game only voice chat everything desktop system audio mode"),
  e("levels", "audio", "Volume levels", "volume mixer levels balance loud quiet"),
  e("voice-apps", "audio", "Voice chat apps", "discord teamspeak spotify add app chat"),
  e("mic", "audio", "Microphone", "mic voice microphone input device headset"),
  e("mic-test", "audio", "Mic test", "meter level test calibrate"),
  e("mic-gain", "audio", "Mic boost", "gain db boost quiet loud"),
  e("noise", "audio", "Remove background noise", "noise suppression voice isolation rnnoise fan keyboard"),
  e("gate", "audio", "Silence between words", "noise gate threshold calibrate auto-set"),
  e("tracks", "audio", "Separate audio tracks", "tracks stems separate mixed editor", "audio"),
  e("hotkey-clip", "hotkeys", "Save clip hotkey", "f8 clip shortcut key bind"),
  e("hotkey-toggle", "hotkeys", "Pause or resume recording", "toggle pause resume shortcut key"),
  e("admin-helper", "hotkeys", "Hotkeys in admin games", "admin elevated helper anticheat not working", "hotkeys"),
  e("auto-record", "games", "Record games automatically", "auto start detect game launch"),
  e("games-list", "games", "Games Torvexd knows", "installed steam epic library custom exe add game"),
  e("space", "storage", "Space used", "disk drive space free used gb"),
  e("storage-limit", "storage", "Storage limit", "storage sense cap limit free up space delete old"),
  e("locations", "storage", "Save location", "folder path drive location move clips default"),
  e("watermark", "shares", "Torvexd watermark", "watermark logo tab branding remove"),
  e("watermark-color", "shares", "Watermark color", "coral white ink colour"),
  e("watermark-corner", "shares", "Watermark corner", "position corner top bottom left right hud"),
  e("backup", "account", "Cloud backup", "sync cloud backup upload automatic"),
  e("connections", "account", "Connected accounts", "discord steam link connect login"),
  e("sign-out", "account", "Sign out", "log out logout"),
  e("delete-account", "account", "Delete account", "delete remove account gdpr"),
  e("startup", "general", "Open at login", "startup autostart boot windows tray launch"),
  e("tray-memory", "general", "Free memory when closed to tray", "ram memory tray background unload performance"),
  e("presence", "general", "Show on Discord", "discord rich presence status profile"),
  e("theme", "general", "Theme", "dark light appearance"),
  e("language", "general", "Language", "english language translation"),
  e("updates", "general", "Updates", "update version check new release"),
  e("support", "general", "Help and support", "help bug report support discord community"),
  e("webview-gpu", "general", "Use the GPU for this window", "webview hardware acceleration gpu software rendering", "app"),
];

/** The element id of a setting's row. */
export function rowId(entryId: string): string {
  return `set-${entryId}`;
}

export function entryById(id: string): SettingEntry | undefined {
  return SETTINGS_INDEX.find((entry) => entry.id === id);
}

/** Entries holding every word of the query, best first; ties keep index order. */
export function searchSettings(
  query: string,
  index: readonly SettingEntry[] = SETTINGS_INDEX,
): SettingEntry[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return [];
  const scored: { entry: SettingEntry; score: number; at: number }[] = [];
  index.forEach((entry, at) => {
    const label = entry.label.toLowerCase();
    const keywords = entry.keywords.toLowerCase();
    const keywordList = keywords.split(/\s+/);
    const section = sectionLabel(entry.section).toLowerCase();
    let score = 0;
    for (const word of words) {
      if (!label.includes(word) && !keywords.includes(word) && !section.includes(word)) return;
      if (label.startsWith(word)) score += 3;
      else if (label.includes(word)) score += 2;
      else if (keywordList.includes(word)) score += 1;
    }
    scored.push({ entry, score, at });
  });
  scored.sort((a, b) => b.score - a.score || a.at - b.at);
  return scored.map((s) => s.entry);
}
