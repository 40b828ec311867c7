// Keyboard rules of a radio group: arrows move to the next enabled option
// (wrapping), and one option holds the Tab stop.

export interface ChoiceOption<T extends string | number = string> {
  value: T;
  label: string;
  detail?: string;
  title?: string;
  disabled?: boolean;
}

/** The option an arrow key lands on: the next enabled one in `step`'s
 * direction, wrapping; `from` itself when no other is enabled. */
export function stepChoice(options: readonly { disabled?: boolean }[], from: number, step: 1 | -1): number {
  const n = options.length;
  for (let i = 1; i <= n; i++) {
    const at = (((from + step * i) % n) + n) % n;
    if (!options[at]!.disabled) return at;
  }
  return from;
}

/** The one option that takes Tab focus: the checked one, or the first
 * enabled one when the checked one is disabled or none is checked. */
export function tabStop<T>(options: readonly { value: T; disabled?: boolean }[], value: T): number {
  const checked = options.findIndex((o) => o.value === value);
  if (checked >= 0 && !options[checked]!.disabled) return checked;
  return options.findIndex((o) => !o.disabled);
}

/** The step of a key, or null for keys the group leaves alone. */
export function keyStep(key: string): 1 | -1 | null {
  if (key === "ArrowRight" || key === "ArrowDown") return 1;
  if (key === "ArrowLeft" || key === "ArrowUp") return -1;
  return null;
}
