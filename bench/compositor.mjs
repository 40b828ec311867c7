// bench compositor: one 1920x1080 frame of the editor's compositor (source,
// two overlays, the watermark tab, three captions) against drawing the source
// frame alone, both on the same page canvas of Debian's chromium in one run.
// Prints "bench compositor ratio=… ours=… peer=…" (µs per frame) and the
// same at the preview's 720p scale (peer: the source drawn alone there), with
// the compositor's ms per frame.

import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const ui = join(root, "ui");
const require = createRequire(join(ui, "package.json"));
const esbuild = require("esbuild");
const { chromium } = require("playwright-core");

// Five seconds of output at 60 fps: one whole loop of the watermark, both
// lines held and both changes.
const FRAMES = 300;

/** The compositor's modules, bundled for the page as one script. */
async function bundle() {
  const entry = [
    `export { composite } from "./src/lib/export/composite";`,
    `export { landscapeSpec, DEFAULT_CAPTION_STYLE } from "./src/lib/export/renderSpec";`,
  ].join("\n");
  const out = await esbuild.build({
    stdin: { contents: entry, resolveDir: ui, loader: "ts" },
    bundle: true,
    format: "iife",
    globalName: "__compositor",
    platform: "browser",
    write: false,
    logLevel: "error",
    define: { __TORVEX_WEB_ADDRESS__: JSON.stringify("torvexd.example") },
  });
  return out.outputFiles[0].text;
}

/** Runs in the page: times `composite` and the bare source draw. */
async function measure(frames) {
  const { composite, landscapeSpec, DEFAULT_CAPTION_STYLE } = window.__compositor;
  const bitmap = async (w, h, hue) => {
    const c = new OffscreenCanvas(w, h);
    const g = c.getContext("2d");
    const grad = g.createLinearGradient(0, 0, w, h);
    grad.addColorStop(0, `hsl(${hue} 80% 40%)`);
    grad.addColorStop(1, `hsl(${hue + 120} 80% 60%)`);
    g.fillStyle = grad;
    g.fillRect(0, 0, w, h);
    return createImageBitmap(c);
  };
  // Decoded video, as the exporter and the preview hand it over: opaque.
  const src = { image: await bitmap(1920, 1080, 10), width: 1920, height: 1080, opaque: true };
  const map = {
    src,
    a: { image: await bitmap(640, 360, 200), width: 640, height: 360 },
    b: { image: await bitmap(640, 480, 280), width: 640, height: 480 },
  };
  const logo = await bitmap(948, 198, 20);
  const style = { ...DEFAULT_CAPTION_STYLE };
  const spec = landscapeSpec({
    sourceId: "src", width: 1920, height: 1080, fps: 60, durationSeconds: 60, bitrateBps: 0,
    watermark: { x: 0.82, y: 0.13 },
    overlays: [
      { kind: "overlay", frameKey: "a", x: 0.2, y: 0.7, scale: 0.3, cornerRadius: 0.08, opacity: 1, startMs: 0, endMs: 60_000 },
      { kind: "overlay", frameKey: "b", x: 0.8, y: 0.7, scale: 0.25, cornerRadius: 0, opacity: 0.8, startMs: 0, endMs: 60_000 },
    ],
    texts: [
      { text: "Three people on the point", style, x: 0.5, y: 0.86 },
      { text: "Clutch", style: { ...style, animateIn: "pop", background: "box", stroke: 0.06 }, x: 0.5, y: 0.45, startMs: 0 },
      { text: "no way that worked", style: { ...style, karaoke: true, background: "none" }, x: 0.5, y: 0.2, startMs: 0,
        words: [0, 1, 2, 3].map((i) => ({ text: "no way that worked".split(" ")[i], startMs: i * 400, endMs: i * 400 + 400 })) },
    ],
  });
  // Each frame is timed on its own (reading a pixel waits for the queued
  // drawing) and each compositor frame alternates with its peer's, so a busy
  // machine slows both alike; the medians are reported. The export and the
  // preview never draw at once, so they race apart: sharing one race, each
  // size would push the other's kept caption pictures out.
  const canvas = (width, height) => new OffscreenCanvas(width, height).getContext("2d");
  const median = (values) => values.sort((a, b) => a - b)[values.length >> 1];
  const race = (draws) => {
    const times = draws.map(() => []);
    for (let i = -10; i < frames; i++) {
      draws.forEach(([ctx, draw], k) => {
        const start = performance.now();
        draw(ctx, i);
        ctx.getImageData(0, 0, 1, 1);
        if (i >= 0) times[k].push(performance.now() - start);
      });
    }
    return times.map(median);
  };
  const frame = (ctx, i) => composite(ctx, map, spec, (Math.max(0, i) * 1000) / 60, { logo, ink: "coral" });
  const [ours, peer] = race([
    [canvas(1920, 1080), frame],
    [canvas(1920, 1080), (ctx) => ctx.drawImage(src.image, 0, 0, 1920, 1080)],
  ]);
  const [preview, previewPeer] = race([
    [canvas(1280, 720), frame],
    [canvas(1280, 720), (ctx) => ctx.drawImage(src.image, 0, 0, 1280, 720)],
  ]);
  const parts = {};
  for (const [name, keep] of Object.entries({ ov: ["source", "overlay"], wm: ["source", "watermark"], text: ["source", "text"] })) {
    const sub = { ...spec, layers: spec.layers.filter((l) => keep.includes(l.kind)) };
    parts[name] = race([[canvas(1920, 1080), (ctx, i) => composite(ctx, map, sub, (Math.max(0, i) * 1000) / 60, { logo, ink: "coral" })]])[0];
  }
  return { ours, peer, preview, previewPeer, parts, fineTimer: crossOriginIsolated };
}

const script = await bundle();
const browser = await chromium.launch({
  executablePath: process.env.TORVEX_CHROMIUM || "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
  headless: true,
});
try {
  const page = await browser.newPage();
  // A cross-origin isolated page reads the clock to 5 µs instead of 100 µs,
  // finer than a bare source draw. The page is answered here, not fetched.
  const origin = "http://localhost:9/";
  await page.route(origin, (route) =>
    route.fulfill({
      status: 200,
      contentType: "text/html",
      headers: { "Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp" },
      body: "<!doctype html><title>bench</title>",
    }),
  );
  await page.goto(origin);
  await page.addScriptTag({ content: script });
  const { ours, peer, preview, previewPeer, parts, fineTimer } = await page.evaluate(measure, FRAMES);
  if (!fineTimer) console.error("bench compositor: the page is not isolated; times are in steps of 0.1 ms");
  if (process.env.BENCH_PARTS) console.log(parts);
  const line = (name, a, b, extra = "") =>
    console.log(`bench ${name} ratio=${(a / b).toFixed(2)} ours=${Math.round(a * 1000)} peer=${Math.round(b * 1000)}${extra}`);
  line("compositor", ours, peer);
  line("compositor_preview_720p", preview, previewPeer, ` ms_per_frame=${preview.toFixed(2)}`);
} finally {
  await browser.close();
}
