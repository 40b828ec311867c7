// Display names of a recording's audio stems.

export function prettyStemLabel(raw: string): string {
  const label = raw.trim().toLowerCase();
  if (label === "target" || label === "game" || label.startsWith("target_")) return "Game";
  if (label === "microphone" || label === "mic") return "Mic";
  if (label === "system" || label === "desktop" || label === "everything") return "Desktop";
  if (label.startsWith("app:")) return raw.trim().slice(4).replace(/\.exe$/i, "");
  return raw;
}
