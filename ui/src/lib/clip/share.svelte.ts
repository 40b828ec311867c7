// The clip view's share block: create a link and copy it in one click,
// copy again, unshare, and the social posts.

import { errorDetail } from "../logging/log";
import { copyText, openExternalUrl } from "../platform/platform";
import type { Clip } from "../store/clips.svelte";
import { SHARE_NO_LINK, type SocialTarget, socialUrl } from "./share";

export const COPIED_MS = 1_500;

export interface ShareActions {
  shareClip(id: string): Promise<Clip>;
  unshareClip(id: string): Promise<Clip>;
  clips: Clip[];
}

export type ShareStatus = "idle" | "preparing" | "shared";

function message(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class ClipShare {
  status = $state<ShareStatus>("idle");
  error = $state<string | null>(null);
  unsharing = $state(false);
  copied = $state(false);
  #copiedTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly store: ShareActions,
    private readonly clipId: string,
    private readonly warn: (message: string) => void = () => {},
  ) {
    this.status = this.link ? "shared" : "idle";
  }

  get clip(): Clip | undefined {
    return this.store.clips.find((c) => c.id === this.clipId);
  }
  get link(): string | null {
    return this.clip?.shareUrl ?? null;
  }
  /** The main button's text. */
  get label(): string {
    if (this.status === "preparing") return "Preparing share…";
    if (this.status === "shared") return this.copied ? "Link copied" : "Copy link";
    return "Share clip";
  }

  private statusFromClip(): ShareStatus {
    return this.link ? "shared" : "idle";
  }

  private flashCopied(): void {
    clearTimeout(this.#copiedTimer);
    this.copied = true;
    this.#copiedTimer = setTimeout(() => (this.copied = false), COPIED_MS);
  }

  private async copy(link: string): Promise<void> {
    try {
      await copyText(link);
    } catch (error) {
      console.warn("Torvexd: clipboard write failed", errorDetail(error));
    }
    this.flashCopied();
  }

  async start(): Promise<void> {
    if (this.status === "preparing") return;
    this.status = "preparing";
    this.error = null;
    try {
      const clip = await this.store.shareClip(this.clipId);
      if (clip.shareUrl) {
        this.status = "shared";
        await this.copy(clip.shareUrl);
      } else {
        this.status = "idle";
        this.error = SHARE_NO_LINK;
      }
    } catch (error) {
      this.status = this.statusFromClip();
      this.error = message(error);
    }
  }

  async copyLink(): Promise<void> {
    if (this.link) await this.copy(this.link);
  }

  async unshare(): Promise<void> {
    if (this.unsharing) return;
    this.unsharing = true;
    this.error = null;
    try {
      await this.store.unshareClip(this.clipId);
      this.status = "idle";
    } catch (error) {
      this.status = this.statusFromClip();
      this.error = message(error);
    } finally {
      this.unsharing = false;
    }
  }

  async post(target: SocialTarget): Promise<void> {
    const clip = this.clip;
    if (!clip?.shareUrl) return;
    try {
      await openExternalUrl(socialUrl(target, clip.title, clip.shareUrl));
    } catch (error) {
      this.warn(`Couldn't open ${target}: ${message(error)}`);
    }
  }

  dispose(): void {
    clearTimeout(this.#copiedTimer);
  }
}
