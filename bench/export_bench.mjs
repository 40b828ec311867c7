// bench export: a 10 s 1280x720 30 fps export with the watermark through the
// export worker in Debian's chromium, against ffmpeg's libx264 (veryfast,
// baseline, audio copied); and the stand-in AAC encoder (the program's
// "encode_export_audio" command) on 60 s of stereo against ffmpeg's aac at
// 160 kb/s. The export is the median of three rounds, each with a fresh
// program and browser and taken in turn with ffmpeg's (one export's time moves
// with the machine by about a tenth); the audio is one run each. Prints
// "bench <name> ratio=… ours=… peer=…" (ms), and each round on stderr.
// The program is the Release build's (TORVEX_DESKTOP_BIN, else
// build-release/app/torvex_desktop).

import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const ui = join(root, "ui");
const require = createRequire(join(ui, "package.json"));
const esbuild = require("esbuild");
process.env.TORVEX_DESKTOP_BIN ||= join(root, "build-release", "app", "torvex_desktop");
const { makeHome, startProgram, stopAll, launchBrowser } = await import(join(root, "tests", "e2e", "ui", "support.mjs"));

const ffmpeg = (...args) => execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", ...args], { maxBuffer: 1 << 28 });
const timed = (fn) => {
  const start = performance.now();
  fn();
  return performance.now() - start;
};

/** The client and the worker as two page scripts; font files are left to the
 * fallback. The worker starts its frame painter from a bundle of its own: its
 * script address would be the page's, which serves no such file. */
async function bundle(entry, globalName, painter = "") {
  const out = await esbuild.build({
    entryPoints: [join(ui, entry)],
    bundle: true,
    format: "iife",
    globalName,
    platform: "browser",
    write: false,
    logLevel: "error",
    define: {
      __TORVEX_WEB_ADDRESS__: JSON.stringify("torvexd.example"),
      __TORVEX_CRASH_ENDPOINT__: JSON.stringify(""),
      __TORVEX_VERSION__: JSON.stringify("bench"),
      "import.meta.env.PROD": "true",
      "import.meta.url": JSON.stringify("http://bench.invalid/"),
    },
    plugins: [
      {
        name: "url-imports",
        setup(build) {
          build.onResolve({ filter: /\?url$/ }, (args) => ({ path: args.path, namespace: "url-stub" }));
          build.onLoad({ filter: /.*/, namespace: "url-stub" }, () => ({ contents: 'export default "/no-font.woff2";', loader: "js" }));
          if (!painter) return;
          build.onResolve({ filter: /\/painterWorker$/ }, (args) => ({ path: args.path, namespace: "painter-stub" }));
          build.onLoad({ filter: /.*/, namespace: "painter-stub" }, () => ({
            contents: `const code = ${JSON.stringify(painter)};
              export const startPainterWorker = () => new Worker(URL.createObjectURL(new Blob([code], { type: "text/javascript" })));`,
            loader: "js",
          }));
        },
      },
    ],
  });
  return out.outputFiles[0].text;
}

const home = makeHome();
const clips = join(home.env.XDG_DATA_HOME, "Torvexd", "clips");
mkdirSync(clips, { recursive: true });
const source = join(clips, "ten.mp4");
ffmpeg(
  "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:d=10", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=10",
  "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "160k", source,
);
const pcmFile = join(clips, "sixty.f32");
ffmpeg("-f", "lavfi", "-i", "anoisesrc=r=48000:a=0.3:d=60", "-ac", "2", "-f", "f32le", pcmFile);

const clientCode = await bundle("src/lib/export/exportClient.ts", "__exportClient");
const workerCode = await bundle("src/lib/export/exporter.worker.ts", "__exportWorker", await bundle("src/lib/export/framePainter.worker.ts", "__painter"));
let open = null;
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

/** A fresh program and browser with the export client on the real page, held
 * in `open` as they start so a failure still stops them. */
async function openPage() {
  open = { program: await startProgram(home) };
  open.browser = await launchBrowser();
  // The scripts of this run are not the page's own: the page's policy would refuse them.
  const page = await (await open.browser.newContext({ bypassCSP: true })).newPage();
  await page.goto(`${open.program.bridge.url}#token=${open.program.bridge.token}`);
  await page.waitForFunction(() => "__TORVEX_SHELL__" in window);
  await page.addScriptTag({ content: clientCode });
  open.page = page;
}

/** One cold export of the source, in ms. */
async function exportOnce(page) {
  return page.evaluate(
    async ([code, path]) => {
      // A worker made from a blob reads the page's files (the watermark's logo) at the page's address.
      const base = `self.fetch = ((fetch) => (u, o) => fetch(typeof u === "string" ? new URL(u, ${JSON.stringify(location.href)}) : u, o))(self.fetch);\n`;
      const url = URL.createObjectURL(new Blob([base, code], { type: "text/javascript" }));
      const intent = {
        vertical: false, watermark: { x: 0.82, y: 0.13 }, clips: [], overlays: [], audio: [],
        fadeInSec: 0, fadeOutSec: 0, outputDurationSec: 0, audioMuted: false, untouchedAudio: true,
      };
      const start = performance.now();
      await window.__exportClient.runWebExport({ sourcePath: path, intent }, { createWorker: () => new Worker(url) });
      return performance.now() - start;
    },
    [workerCode, source],
  );
}

try {
  const ours = [];
  const peers = [];
  for (let round = 0; round < 3; round++) {
    peers.push(timed(() =>
      ffmpeg("-i", source, "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "baseline", "-c:a", "copy", join(clips, "peer.mp4")),
    ));
    await openPage();
    ours.push(await exportOnce(open.page));
    console.error(`export_video round ${round + 1}: ours=${ours[round].toFixed(0)} peer=${peers[round].toFixed(0)}`);
    if (round < 2) {
      await stopAll({ browser: open.browser, program: open.program });
      open = null;
    }
  }
  const ourVideo = median(ours);
  const peerVideo = median(peers);
  console.log(`bench export_video ratio=${(ourVideo / peerVideo).toFixed(2)} ours=${ourVideo.toFixed(0)} peer=${peerVideo.toFixed(0)}`);
  const { page } = open;

  const peerAudio = timed(() =>
    ffmpeg("-f", "f32le", "-ar", "48000", "-ac", "2", "-i", pcmFile, "-c:a", "aac", "-b:a", "160k", join(clips, "peer.m4a")),
  );
  // The command takes planar PCM: channel 0's frames, then channel 1's. The
  // page reads it through the program's asset route, outside the timing.
  const interleaved = new Float32Array(readFileSync(pcmFile).buffer.slice(0));
  const frames = interleaved.length / 2;
  const planar = new Float32Array(interleaved.length);
  for (let i = 0; i < frames; i++) {
    planar[i] = interleaved[2 * i];
    planar[frames + i] = interleaved[2 * i + 1];
  }
  writeFileSync(pcmFile, new Uint8Array(planar.buffer));
  // Through the page's own remote, as the export calls it.
  await page.addScriptTag({ content: await bundle("src/lib/export/standInAudioEncoder.ts", "__standIn") });
  const ourAudio = await page.evaluate(async (path) => {
    const pcm = await (await fetch(window.__TORVEX_SHELL__.assetUrl(path))).arrayBuffer();
    const start = performance.now();
    await window.__standIn.bridgeEncodeRemote(pcm, 48000, 2);
    return performance.now() - start;
  }, pcmFile);
  console.log(`bench export_audio_standin ratio=${(ourAudio / peerAudio).toFixed(2)} ours=${ourAudio.toFixed(0)} peer=${peerAudio.toFixed(0)}`);
} finally {
  await stopAll({ browser: open?.browser, program: open?.program, home });
}
