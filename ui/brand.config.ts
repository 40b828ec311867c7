// Rasterises the brand's pixel files from its vector artwork at build time:
// the app marks (small sizes never show a scaled vector) and the share
// watermarks (the export worker cannot decode vector images).

import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

const brandFile = (name: string) =>
  fileURLToPath(new URL(`./static/brand/${name}`, import.meta.url));

/** The vector's themed colours, fixed: the rasteriser knows no variables. */
function resolved(svgText: string, ink?: string, accent?: string): string {
  return svgText.replace(/var\((--[a-z-]+),(#[0-9a-f]+)\)/g, (_all, name: string, fallback: string) => {
    if (name === "--brand-ink" && ink) return ink;
    if (name.startsWith("--brand-accent") && accent) return accent;
    return fallback;
  });
}

const inner = (svgText: string) => svgText.replace(/^<svg[^>]*>/, "").replace(/<\/svg>\s*$/, "");

function rasterize(svgText: string, width: number, height: number): Buffer {
  try {
    return execFileSync("rsvg-convert", ["-w", String(width), "-h", String(height)], {
      input: svgText,
      maxBuffer: 64 * 1024 * 1024,
    });
  } catch (error) {
    const why = (error as NodeJS.ErrnoException).code === "ENOENT"
      ? "rsvg-convert is missing: run scripts/setup.sh (librsvg2-bin)"
      : String(error);
    throw new Error(`brand art: ${why}`);
  }
}

export const APP_MARK_SIZES = [16, 20, 24, 32, 48, 64];

export function rasterizeBrand(): Plugin {
  return {
    name: "torvex-brand-raster",
    apply: "build",
    generateBundle() {
      const mark = readFileSync(brandFile("mark.svg"), "utf8");
      const lockup = readFileSync(brandFile("lockup-h.svg"), "utf8");
      // The mark on a dark rounded tile, so it reads on any taskbar.
      const icon =
        `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128">` +
        `<rect width="128" height="128" rx="28" fill="#17191f"/>` +
        `<svg x="14" y="27.5" width="100" height="73" viewBox="0 0 102 71">${inner(resolved(mark))}</svg></svg>`;
      for (const size of APP_MARK_SIZES) {
        this.emitFile({ type: "asset", fileName: `brand/app-${size}.png`, source: rasterize(icon, size, size) });
      }
      // The lockup centred on a 2400:501 canvas, in one ink.
      const watermark = (ink: string, accent: string) =>
        `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 2400 501">` +
        `<svg x="24" y="24" width="2352" height="453" viewBox="0 0 4390 790">${inner(resolved(lockup, ink, accent))}</svg></svg>`;
      this.emitFile({
        type: "asset",
        fileName: "brand/watermark-coral.png",
        source: rasterize(watermark("#ff6f61", "#ff6f61"), 2400, 501),
      });
      this.emitFile({
        type: "asset",
        fileName: "brand/watermark-white.png",
        source: rasterize(watermark("#ffffff", "#ffffff"), 2400, 501),
      });
    },
  };
}
