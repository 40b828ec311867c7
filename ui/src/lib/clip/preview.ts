// Arrowing quickly past cloud-only clips must not download each one: the
// preview starts only once a clip has stayed shown for a moment.

export const PREVIEW_DELAY_MS = 400;

export class PreviewDelay {
  #shown: string | null = null;
  #timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly start: (id: string) => void) {}

  show(id: string | null): void {
    if (id === this.#shown) return;
    this.#shown = id;
    clearTimeout(this.#timer);
    if (id === null) return;
    this.#timer = setTimeout(() => {
      if (this.#shown === id) this.start(id);
    }, PREVIEW_DELAY_MS);
  }

  dispose(): void {
    clearTimeout(this.#timer);
    this.#shown = null;
  }
}
