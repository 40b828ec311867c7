// The brand's vector files inlined (so their colours follow the theme) and
// the pixel marks used below 48 px.

import lockupH from "../../../static/brand/lockup-h.svg?raw";
import lockupStacked from "../../../static/brand/lockup-stacked.svg?raw";
import mark from "../../../static/brand/mark.svg?raw";
import wordmark from "../../../static/brand/wordmark.svg?raw";

export type BrandVariant = "mark" | "wordmark" | "lockup" | "lockup-stacked";

const SOURCES: Record<BrandVariant, { svg: string; aspect: number }> = {
  mark: { svg: mark, aspect: 102 / 71 },
  wordmark: { svg: wordmark, aspect: 3092 / 715 },
  lockup: { svg: lockupH, aspect: 4390 / 790 },
  "lockup-stacked": { svg: lockupStacked, aspect: 3140 / 1830 },
};

export const PIXEL_MARKS = [16, 20, 24, 32, 48, 64];

let copies = 0;

/** One inlined copy; its ids carry a suffix of their own, so copies on one
 * screen never resolve each other's gradients. */
export function inlineBrand(variant: BrandVariant): { svg: string; aspect: number } {
  const { svg, aspect } = SOURCES[variant];
  const suffix = `-c${++copies}`;
  const text = svg
    .replace(/\sid="([^"]+)"/g, (_m, id: string) => ` id="${id}${suffix}"`)
    .replace(/url\(#([^)]+)\)/g, (_m, id: string) => `url(#${id}${suffix})`)
    .replace(/\srole="img" aria-label="[^"]*"/, ' aria-hidden="true" focusable="false"');
  return { svg: text, aspect };
}

/** The pixel mark for a height at the display scale: the smallest one that
 * is at least as large, else the largest. */
export function pixelMark(height: number, scale: number): string {
  const needed = height * (scale > 0 ? scale : 1);
  const size = PIXEL_MARKS.find((s) => s >= needed) ?? PIXEL_MARKS[PIXEL_MARKS.length - 1]!;
  return `/brand/app-${size}.png`;
}
