// The compositor on the harness page of the real program in Chromium: frames
// drawn on page canvases and in a worker, checked by sampling regions (never
// whole-frame goldens). One program start serves every check.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { browserSkipped, makeHome, openHarness, openPage, startProgram, stopAll } from "./support.mjs";

const W = 640;
const H = 360;
const GREEN = [0, 255, 0];
const STYLE = { sizeScale: 0.058, uppercase: true, background: "scrim", color: "#ffffff" };

describe("compositor", { skip: browserSkipped ?? false }, () => {
  let home;
  let program;
  let harness;

  before(async () => {
    home = makeHome();
    program = await startProgram(home);
    harness = await openHarness(program);
  });
  after(async () => {
    await harness?.close();
    await stopAll({ program, home });
  });

  /** Builds a spec in the page with `landscapeSpec` at W × H. */
  const specOf = (parts) => ({
    sourceId: "src",
    width: W,
    height: H,
    fps: 30,
    durationSeconds: 10,
    bitrateBps: 1,
    ...parts,
  });
  const draw = (name, parts, timeMs, options = {}, where = "page") =>
    harness.page.evaluate(
      async ([name, parts, timeMs, options, where]) => {
        const e = __torvexHarness.editor;
        const spec = e.renderSpec.landscapeSpec(parts);
        const draw = where === "worker" ? e.compositor.drawWorker : e.compositor.drawPage;
        await draw(name, spec, timeMs, { width: 640, height: 360, ...options });
      },
      [name, parts, timeMs, options, where],
    );
  const sample = (name, x, y, w, h) =>
    harness.page.evaluate((a) => __torvexHarness.editor.compositor.sample(...a), [name, x, y, w, h]);
  const rowExtent = (name, y, rgb) =>
    harness.page.evaluate((a) => __torvexHarness.editor.compositor.rowExtent(...a), [name, y, rgb]);
  const maxDiff = (a, b) => harness.page.evaluate((a) => __torvexHarness.editor.compositor.maxDiff(...a), [a, b]);
  const green = { src: { color: "#00ff00", width: 1920, height: 1080 } };
  const overlay = (extra = {}) => ({
    kind: "overlay",
    frameKey: "ov",
    x: 0.25,
    y: 0.5,
    scale: 0.2,
    cornerRadius: 0,
    opacity: 1,
    startMs: 1000,
    endMs: 3000,
    ...extra,
  });
  const caption = (extra = {}) => ({ text: "Hello there", style: STYLE, x: 0.5, y: 0.85, ...extra });

  test("a frame map without the source draws black under the overlays, watermark and captions", async () => {
    await draw(
      "no-src",
      specOf({ overlays: [overlay()], watermark: { x: 1, y: 0 }, texts: [caption()] }),
      1500,
      { frames: { ov: { color: "#ff0000", width: 640, height: 360 } } },
    );
    assert.deepEqual((await sample("no-src", 0, 0, 40, 40)).max.slice(0, 3), [0, 0, 0]);
    assert.deepEqual((await sample("no-src", W * 0.25 - 5, H / 2 - 5, 10, 10)).mean, [255, 0, 0, 255]);
    // The tab's panel and lines lighten the top-right corner; the caption its row.
    assert.ok((await sample("no-src", W - 150, 10, 140, 30)).max[0] > 40);
    assert.ok((await sample("no-src", W / 2 - 40, Math.round(H * 0.85) - 8, 80, 12)).max[0] > 200);
  });

  test("an overlay shows from 1 ms before its start until its end; a caption at both of its bounds", async () => {
    const frames = { ...green, ov: { color: "#ff0000", width: 640, height: 360 } };
    const spec = specOf({ overlays: [overlay()], texts: [caption({ startMs: 1000, endMs: 2000 })] });
    const centre = [W * 0.25 - 2, H / 2 - 2, 4, 4];
    const captionRow = [W / 2 - 40, Math.round(H * 0.85) - 8, 80, 12];
    for (const [t, overlayShown, captionShown] of [
      [998, false, false],
      [999, true, false],
      [1000, true, true],
      [2000, true, true],
      [2001, true, false],
      [3000, false, false],
    ]) {
      await draw(`t${t}`, spec, t, { frames });
      const ov = await sample(`t${t}`, ...centre);
      assert.deepEqual(ov.mean.slice(0, 3), overlayShown ? [255, 0, 0] : GREEN, `overlay at ${t} ms`);
      const cap = await sample(`t${t}`, ...captionRow);
      assert.equal(cap.min[1] < 200, captionShown, `caption at ${t} ms`);
    }
  });

  test("a caption at x 0 is pulled onto the canvas at its full width; one wider than it is centred", async () => {
    const y = Math.round(H * 0.5);
    await draw("cap-mid", specOf({ texts: [caption({ x: 0.5, y: 0.5 })] }), 0, { frames: green });
    await draw("cap-left", specOf({ texts: [caption({ x: 0, y: 0.5 })] }), 0, { frames: green });
    const mid = await rowExtent("cap-mid", y, GREEN);
    const left = await rowExtent("cap-left", y, GREEN);
    assert.equal(left.first, 0);
    assert.ok(mid.first > 0);
    assert.ok(Math.abs(left.last - left.first - (mid.last - mid.first)) <= 1, JSON.stringify({ mid, left }));

    const wide = "W".repeat(80);
    for (const x of [0, 0.5, 1]) {
      await draw(`wide-${x}`, specOf({ texts: [caption({ text: wide, x, y: 0.5 })] }), 0, { frames: green });
    }
    assert.equal(await maxDiff("wide-0", "wide-0.5"), 0);
    assert.equal(await maxDiff("wide-1", "wide-0.5"), 0);
  });

  test("the typewriter counts user-perceived characters and ends on the plain caption", async () => {
    const counts = await harness.page.evaluate(() => {
      const t = __torvexHarness.editor.textOverlay;
      return [t.graphemes("👨‍👩‍👧‍👦").length, t.graphemes("a👨‍👩‍👧‍👦b").length];
    });
    assert.deepEqual(counts, [1, 3]);
    const typed = caption({ text: "Typed out slowly", startMs: 0, style: { ...STYLE, animateIn: "typewriter" } });
    await draw("typed-1200", specOf({ texts: [typed] }), 1200, { frames: green });
    await draw("typed-plain", specOf({ texts: [caption({ text: "Typed out slowly", startMs: 0 })] }), 1200, { frames: green });
    assert.equal(await maxDiff("typed-1200", "typed-plain"), 0);
    await draw("typed-200", specOf({ texts: [typed] }), 200, { frames: green });
    assert.ok((await maxDiff("typed-200", "typed-plain")) > 100);
  });

  test("the watermark tab loops every 5 s and sits flush with the bottom-right corner", async () => {
    const box = await harness.page.evaluate(() => __torvexHarness.editor.watermarkBanner.bannerBox(1920, 1080));
    assert.deepEqual(box, { width: 576, height: 117 });
    const parts = specOf({ watermark: { x: 1, y: 1 } });
    for (const t of [400, 5400, 2333, 0]) await draw(`wm-${t}`, parts, t, { frames: green, logo: "coral" });
    assert.equal(await maxDiff("wm-400", "wm-5400"), 0);
    assert.ok((await maxDiff("wm-0", "wm-2333")) > 50, "line A and line B differ");
    const tab = { w: Math.round(0.3 * W), h: Math.round((Math.round(0.3 * W) * 178) / 880) };
    const row = await rowExtent("wm-0", H - Math.round(tab.h / 2), GREEN);
    assert.equal(row.last, W - 1);
    assert.ok(Math.abs(row.first - (W - tab.w)) <= 1, JSON.stringify(row));
    const bottom = await sample("wm-0", W - tab.w / 2, H - 1, 1, 1);
    assert.ok(bottom.mean[1] < 200, "the panel reaches the bottom row");
    // Line B's domain suffix is the only accent in the rows of the lines (right
    // of the divider, above the underline): none at 0 ms, plenty at frame 70.
    const s = tab.h / 178;
    const lines = [Math.round(W - tab.w / 2), Math.round(H - tab.h / 2 - 12 * s), Math.round(tab.w / 2 - 50 * s), Math.round(24 * s)];
    const accent = "180,180,120";
    assert.equal(await harness.page.evaluate((a) => __torvexHarness.editor.compositor.countWhere(...a), ["wm-0", ...lines, accent]), 0);
    assert.ok((await harness.page.evaluate((a) => __torvexHarness.editor.compositor.countWhere(...a), ["wm-2333", ...lines, accent])) > 20);
    // The lockup lands left in the tab once its bitmap has loaded.
    await draw("wm-nologo", parts, 0, { frames: green, logo: null });
    assert.ok((await maxDiff("wm-0", "wm-nologo")) > 50);
  });

  test("the watermark shows only line A at 0 ms, only line B at 2,333 ms (frame 70), and both at their opacity between", async () => {
    // Full size, so the lines' glyphs are some 26 px high.
    const size = { width: 1920, height: 1080 };
    const parts = specOf({ ...size, watermark: { x: 1, y: 1 } });
    for (const t of [0, 2000, 2333]) await draw(`lines-${t}`, parts, t, { frames: green, logo: "coral", ...size });
    const near = (name, region, rgb, by) =>
      harness.page.evaluate((a) => __torvexHarness.editor.compositor.boxNear(...a), [name, ...region, rgb, by]);
    const FOREGROUND = [241, 238, 234];
    const ACCENT = [252, 107, 51];
    // The tab sits in the bottom-right corner; its right half holds the lines,
    // from its top to just above the underline (30 s below the centre).
    const tab = { w: 576, h: 117 };
    const s = tab.h / 178;
    const cy = 1080 - tab.h / 2;
    const top = Math.round(1080 - tab.h + 6);
    const lines = [1920 - Math.round(tab.w * 0.52), top, Math.round(tab.w * 0.52) - 6, Math.floor(cy + 27 * s) - top];
    const lineA = await near("lines-0", lines, FOREGROUND, 40);
    const suffix = await near("lines-2333", lines, ACCENT, 60);
    assert.ok(lineA.count > 100 && suffix.count > 20, JSON.stringify({ lineA, suffix }));
    // Line B's name is left of its accent suffix: right of where the suffix
    // begins, only line A could put the foreground colour, wherever it moved.
    const x = suffix.x0 + 3;
    const right = [x, top, lines[0] + lines[2] - x, lines[3]];
    assert.ok((await near("lines-0", right, FOREGROUND, 40)).count > 20, "line A reaches right of line B's name");
    assert.equal((await near("lines-2333", right, FOREGROUND, 40)).count, 0, "no line A at frame 70");
    // At 2 s line A is blurred at two thirds of its opacity: over the panel
    // (blue near 4) its glyphs' blue still reaches half of the crisp line's,
    // not a tenth as when the blur took the alpha of the last fill.
    const crisp = (await sample("lines-0", ...lines)).max[2];
    const blurred = (await sample("lines-2000", ...lines)).max[2];
    assert.ok(blurred > crisp * 0.4 && blurred < crisp - 30, JSON.stringify({ crisp, blurred }));
  });

  test("a dip to black darkens by the larger of the two fades", async () => {
    const white = { src: { color: "#ffffff", width: 64, height: 64 } };
    for (const [name, fade, t, durationSeconds] of [
      ["fade-in", { inSec: 1, outSec: 0 }, 500, 10],
      ["both-in", { inSec: 2, outSec: 4 }, 1000, 4],
      ["both-out", { inSec: 4, outSec: 2 }, 3000, 4],
    ]) {
      await draw(name, specOf({ fade, durationSeconds }), t, { frames: white });
      const px = await sample(name, 100, 100, 4, 4);
      for (const c of [0, 1, 2]) assert.ok([127, 128].includes(px.mean[c]), `${name}: ${px.mean}`);
    }
  });

  test("a still caption copied from its kept picture matches drawing it afresh, and a new karaoke word redraws it", async () => {
    const words = ["no", "way", "that", "worked"].map((text, i) => ({ text, startMs: i * 400, endMs: i * 400 + 400 }));
    const cases = [
      [caption(), 500],
      [caption({ style: { ...STYLE, background: "box", stroke: 0.08 }, x: 0.5, y: 0.4 }), 500],
      // Wrapped over lines, at the top-left edge, with accents above the caps.
      [caption({ text: "Ágy jpqg wide ".repeat(6), style: { ...STYLE, sizeScale: 0.12, stroke: 0.1 }, x: 0, y: 0 }), 500],
      // Karaoke twice in a row: the second time has another word lit.
      [caption({ text: "no way that worked", style: { ...STYLE, karaoke: true, background: "none" }, startMs: 0, words }), 100],
      [caption({ text: "no way that worked", style: { ...STYLE, karaoke: true, background: "none" }, startMs: 0, words }), 500],
    ];
    const diffs = await harness.page.evaluate(
      ([cases, W, H]) => {
        const { drawCaption, drawCaptionDirect } = __torvexHarness.editor.textOverlay;
        const canvas = () => {
          const ctx = new OffscreenCanvas(W, H).getContext("2d");
          const g = ctx.createLinearGradient(0, 0, W, H);
          g.addColorStop(0, "#334466");
          g.addColorStop(1, "#cc9933");
          ctx.fillStyle = g;
          ctx.fillRect(0, 0, W, H);
          return ctx;
        };
        return cases.map(([c, t]) => {
          const kept = canvas();
          const fresh = canvas();
          // The first draw keeps the picture; the second is copied from it.
          drawCaption(canvas(), c, W, H, t);
          drawCaption(kept, c, W, H, t);
          drawCaptionDirect(fresh, c, W, H, t);
          const a = kept.getImageData(0, 0, W, H).data;
          const b = fresh.getImageData(0, 0, W, H).data;
          let max = 0;
          for (let i = 0; i < a.length; i++) max = Math.max(max, Math.abs(a[i] - b[i]));
          return max;
        });
      },
      [cases, W, H],
    );
    // Blending the picture instead of each stroke rounds differently: a few levels at most.
    assert.ok(diffs.every((d) => d <= 3), `largest differences ${diffs}`);
  });

  test("a page canvas and a worker's OffscreenCanvas draw the same frame", async () => {
    const spec = specOf({
      overlays: [overlay({ cornerRadius: 0.2, opacity: 0.8 })],
      watermark: { x: 0.82, y: 0.13 },
      texts: [
        caption({ startMs: 0, style: { ...STYLE, fontFamily: "anton", stroke: 0.08 } }),
        caption({ text: "Pop goes the caption", y: 0.6, startMs: 1400, style: { ...STYLE, animateIn: "pop", background: "box" } }),
        caption({ text: "Karaoke words here", y: 0.35, startMs: 0, words: [
          { text: "Karaoke", startMs: 0, endMs: 1000 },
          { text: "words", startMs: 1000, endMs: 2000 },
          { text: "here", startMs: 2000, endMs: 3000 },
        ], style: { ...STYLE, karaoke: true, fontFamily: "marker" } }),
      ],
    });
    const options = { frames: { ...green, ov: { color: "#3366ff", width: 640, height: 360 } }, logo: "white", fonts: true };
    // 2 s: the watermark's lines are blurred mid-change.
    for (const t of [1500, 2000]) {
      await draw(`agree-page-${t}`, spec, t, options, "page");
      await draw(`agree-worker-${t}`, spec, t, options, "worker");
      assert.ok((await maxDiff(`agree-page-${t}`, `agree-worker-${t}`)) <= 2, `at ${t} ms`);
    }
    // The vertical layout: a blurred backdrop, the gameplay below the band and the card.
    const vertical = await harness.page.evaluate((parts) => {
      const e = __torvexHarness.editor;
      return e.renderSpec.verticalSpec({ ...parts, fit: "fit", sourceWidth: 1920, sourceHeight: 1080, aspectRatio: "9:16" });
    }, { ...spec, overlays: [], texts: [], watermark: { x: 0.5, y: 0.13 } });
    const tall = { ...options, width: 270, height: 480 };
    await harness.page.evaluate(async ([spec, tall]) => {
      const c = __torvexHarness.editor.compositor;
      await c.drawPage("vertical-page", spec, 2000, tall);
      await c.drawWorker("vertical-worker", spec, 2000, tall);
    }, [vertical, tall]);
    assert.ok((await maxDiff("vertical-page", "vertical-worker")) <= 2, "vertical");
  });

  test("loading the caption fonts twice fetches each file once", async () => {
    // A page of its own, so no earlier draw has loaded them yet.
    const view = await openPage(harness.browser, program, { harness: true });
    try {
      const requests = [];
      view.page.on("request", (r) => {
        if (r.url().endsWith(".woff2")) requests.push(new URL(r.url()).pathname);
      });
      const urls = await view.page.evaluate(async () => {
        const f = __torvexHarness.editor.fontAssets;
        await Promise.all([f.ensureCaptionFontsLoaded(), f.ensureCaptionFontsLoaded()]);
        await f.ensureCaptionFontsLoaded();
        return Object.values(f.CAPTION_FONT_URLS);
      });
      assert.equal(urls.length, 4);
      assert.deepEqual([...requests].sort(), [...urls].sort());
      const ready = await view.page.evaluate(() =>
        ['700 40px "Bricolage Grotesque"', '400 40px "Anton"', '400 40px "Bangers"', '400 40px "Permanent Marker"'].map(
          (font) => document.fonts.check(font),
        ),
      );
      assert.deepEqual(ready, [true, true, true, true]);
    } finally {
      await view.close();
    }
  });
});
