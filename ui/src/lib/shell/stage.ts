// What fills the window and which clip the clip-dependent views get.

import type { View } from "../store/base.svelte";

export type Screen = "update-required" | "splash" | "reconnect" | "sign-in" | "shell";

export function screenFor(mustUpgrade: boolean, stage: string): Screen {
  if (mustUpgrade) return "update-required";
  if (stage === "checking") return "splash";
  if (stage === "offline") return "reconnect";
  if (stage === "auth" || stage === "landing") return "sign-in";
  return "shell";
}

/** The selected clip, else the first, else none: a view never gets an id
 * whose clip has just left the list. */
export function activeClip<T extends { id: string }>(clips: readonly T[], selectedId: string | null): T | null {
  return clips.find((c) => c.id === selectedId) ?? clips[0] ?? null;
}

/** The view a Ctrl (or Command) shortcut opens, or null. */
export function shortcutView(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey">): View | null {
  if (!event.ctrlKey && !event.metaKey) return null;
  return event.key === "1" ? "library" : event.key === "2" ? "inspector" : event.key === "3" ? "settings" : null;
}
