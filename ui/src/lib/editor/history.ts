// Undo and redo over whole project values. Edits that come in a quick burst
// of one kind (typing, a drag) make one step; a burst of another kind, or a
// pause, starts the next.

export type EditKind = "text" | "other";

export const HISTORY_LIMIT = 200;
const WINDOW_MS: Record<EditKind, number> = { text: 600, other: 400 };

export class EditHistory<T> {
  private undoStack: T[] = [];
  private redoStack: T[] = [];
  private previous: T;
  private windowEnd = -Infinity;
  private burst: EditKind | null = null;

  constructor(
    initial: T,
    private readonly now: () => number,
  ) {
    this.previous = initial;
  }

  get canUndo(): boolean {
    return this.undoStack.length > 0;
  }

  get canRedo(): boolean {
    return this.redoStack.length > 0;
  }

  get undoDepth(): number {
    return this.undoStack.length;
  }

  /** A fresh start: both stacks cleared. */
  reset(value: T): void {
    this.undoStack = [];
    this.redoStack = [];
    this.swap(value);
  }

  /** A value set by the program (switch, restore, fit, undo): not a step. */
  swap(value: T): void {
    this.previous = value;
    this.endBurst();
  }

  /** The next edit starts a step of its own. */
  endBurst(): void {
    this.burst = null;
    this.windowEnd = -Infinity;
  }

  /** An edit by the user that made `value`. */
  record(value: T, kind: EditKind): void {
    if (value === this.previous) return;
    const at = this.now();
    if (at > this.windowEnd || kind !== this.burst) {
      this.undoStack.push(this.previous);
      if (this.undoStack.length > HISTORY_LIMIT) this.undoStack.splice(0, this.undoStack.length - HISTORY_LIMIT);
      this.redoStack = [];
      this.burst = kind;
    }
    this.windowEnd = at + WINDOW_MS[kind];
    this.previous = value;
  }

  undo(current: T): T | null {
    const value = this.undoStack.pop();
    if (value === undefined) return null;
    this.redoStack.push(current);
    this.swap(value);
    return value;
  }

  redo(current: T): T | null {
    const value = this.redoStack.pop();
    if (value === undefined) return null;
    this.undoStack.push(current);
    this.swap(value);
    return value;
  }
}
