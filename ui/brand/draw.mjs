// Draws the brand's vector files into ../static/brand/. Run by hand after a
// change to the artwork (node brand/draw.mjs); the files are committed, and
// the build rasterises the pixel marks and watermarks from them.

import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const INK = "fill:var(--brand-ink,#f2f3f5)";
const INK_STROKE = "fill:none;stroke:var(--brand-ink,#f2f3f5)";
const ACCENT_STROKE = "fill:none;stroke:var(--brand-accent,#ff5a4e)";

// Five key caps in two staggered rows; the top right one is lit.
function markBody() {
  const key = (x, y) =>
    `<rect x="${x + 2}" y="${y + 2}" width="24" height="24" rx="5" style="${INK_STROKE};stroke-width:4"/>`;
  return [
    `<defs><linearGradient id="tvx-lit" x1="0" y1="0" x2="0" y2="1">` +
      `<stop offset="0" style="stop-color:var(--brand-accent-hi,#ff8a6e)"/>` +
      `<stop offset="1" style="stop-color:var(--brand-accent,#ff5a4e)"/></linearGradient></defs>`,
    key(20, 6),
    `<rect x="54" y="6" width="28" height="28" rx="6" style="fill:url(#tvx-lit)"/>`,
    key(3, 40),
    key(37, 40),
    key(71, 40),
    `<rect x="41" y="60" width="20" height="3" rx="1.5" style="${INK}"/>`,
  ].join("");
}

// "Torvexd" in round strokes on a 380-unit letter grid; the "d" is lit.
function wordmarkBody() {
  const letters = [
    "M60 135H320M190 135V640",
    "M642 260C570 260 512 345 512 450S570 640 642 640 772 555 772 450 714 260 642 260Z",
    "M1004 260V640M1004 420C1004 320 1080 265 1210 272",
    "M1416 260L1546 640 1676 260",
    "M1878 450H2128C2128 330 2066 260 1998 260 1920 260 1868 340 1868 450S1926 640 2010 640C2066 640 2106 616 2130 582",
    "M2320 260L2580 640M2580 260L2320 640",
  ];
  const ink = letters.map((d) => `<path d="${d}"/>`).join("");
  return (
    `<g style="${INK_STROKE};stroke-width:120;stroke-linecap:round;stroke-linejoin:round">${ink}</g>` +
    `<g style="${ACCENT_STROKE};stroke-width:120;stroke-linecap:round;stroke-linejoin:round">` +
    `<path d="M2872 260C2800 260 2742 345 2742 450S2800 640 2872 640 3002 555 3002 450 2944 260 2872 260ZM3002 135V640"/></g>`
  );
}

const svg = (w, h, body) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${w} ${h}" role="img" aria-label="Torvexd">${body}</svg>\n`;
const place = (x, y, w, h, vw, vh, body) =>
  `<svg x="${x}" y="${y}" width="${w}" height="${h}" viewBox="0 0 ${vw} ${vh}">${body}</svg>`;

const out = (name, text) =>
  writeFileSync(fileURLToPath(new URL(`../static/brand/${name}`, import.meta.url)), text);

out("mark.svg", svg(102, 71, markBody()));
out("wordmark.svg", svg(3092, 715, wordmarkBody()));
// Mark at the full height, then the wordmark, centred on the mark.
out(
  "lockup-h.svg",
  svg(4390, 790, place(0, 0, 1135, 790, 102, 71, markBody()) + place(1298, 37, 3092, 715, 3092, 715, wordmarkBody())),
);
out(
  "lockup-stacked.svg",
  svg(
    3140,
    1830,
    place(851, 0, 1438, 1000, 102, 71, markBody()) + place(24, 1115, 3092, 715, 3092, 715, wordmarkBody()),
  ),
);
