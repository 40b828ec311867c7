// The watermark corner radio: Right and Left move by one, Down and Up by
// two, wrapping over the four corners.

import type { WatermarkPosition } from "../store/settings.svelte";

export const CORNERS: readonly { value: WatermarkPosition; label: string }[] = [
  { value: "top_left", label: "Top left" },
  { value: "top_right", label: "Top right" },
  { value: "bottom_left", label: "Bottom left" },
  { value: "bottom_right", label: "Bottom right" },
];

const STEPS: Record<string, number> = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: 2, ArrowUp: -2 };

/** The corner index a key moves to, or null for other keys. */
export function cornerMove(from: number, key: string): number | null {
  const step = STEPS[key];
  if (step === undefined) return null;
  return (((from + step) % 4) + 4) % 4;
}
