// State of the settings view that outlives one section: which disclosures
// are open (search opens them), the search query and the flashed row.

import { tick } from "svelte";
import type { Autosave } from "./autosave.svelte";
import type { DisclosureId } from "./frameTexts";
import { rowId, type SettingEntry } from "./search";

export const FLASH_MS = 1800;

/** What reveal needs of the store. */
export interface RevealHost {
  settingsSection: string;
}

const CONTROL =
  "input:not([type=hidden]):not(:disabled), select:not(:disabled), [role=switch]:not(:disabled), [role=radio][aria-checked=true]:not(:disabled), button:not(:disabled)";

class SettingsViewState {
  open = $state<Record<DisclosureId, boolean>>({ video: false, audio: false, hotkeys: false, app: false });
  query = $state("");
  flashing = $state<string | null>(null);
  /** The open view's save timer; its queued mark counts as a pending save. */
  autosave = $state.raw<Autosave | null>(null);
  private flashTimer: ReturnType<typeof setTimeout> | null = null;

  toggle(id: DisclosureId): void {
    this.open[id] = !this.open[id];
  }

  /** Opens the entry's section and disclosure, then scrolls to its row,
   * focuses its first control and flashes it. */
  async reveal(host: RevealHost, entry: SettingEntry): Promise<void> {
    host.settingsSection = entry.section;
    if (entry.disclosure) this.open[entry.disclosure] = true;
    await tick();
    const row = document.getElementById(rowId(entry.id));
    if (!row) return;
    const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
    row.scrollIntoView?.({ block: "center", behavior: reduced ? "auto" : "smooth" });
    row.querySelector<HTMLElement>(CONTROL)?.focus({ preventScroll: true });
    if (this.flashTimer !== null) clearTimeout(this.flashTimer);
    this.flashing = null;
    await tick();
    this.flashing = entry.id;
    this.flashTimer = setTimeout(() => {
      this.flashing = null;
      this.flashTimer = null;
    }, FLASH_MS);
  }
}

export const settingsView = new SettingsViewState();
