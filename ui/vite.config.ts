/// <reference types="vitest/config" />
import { fileURLToPath } from "node:url";
import { createLogger, defineConfig, type Plugin } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { readFileSync } from "node:fs";
import { dirname } from "node:path";
import { parseArtTable } from "./src/lib/art/artTable";
import { rasterizeBrand } from "./brand.config";

// Build settings come from the native build (ui/CMakeLists.txt) through the
// environment, so the page and the native side report under one release.
const version = process.env.TORVEX_VERSION || "dev";
const crashEndpoint = process.env.TORVEX_CRASH_REPORT_ENDPOINT || "";
// The test harness page ships only in builds with tests enabled.
const withHarness = process.env.TORVEX_UI_HARNESS === "1";

// The community invite behind "Join the Discord".
const discordInvite = process.env.TORVEX_DISCORD_INVITE || "https://discord.gg/torvexd";

// Art hosts are build settings (ui/CMakeLists.txt); the harness page may
// point them elsewhere.
const storeCdn = process.env.TORVEX_STORE_CDN || "https://cdn.cloudflare.steamstatic.com";
const iconCdn = process.env.TORVEX_ICON_CDN || "https://cdn.discordapp.com";
// The product web site (terms and privacy pages).
const siteUrl = process.env.TORVEX_SITE_URL || "https://torvexd.app";
// The web address the export watermark shows.
const webAddress = process.env.TORVEX_WEB_ADDRESS || "torvexd.example";
// Public share-intent addresses of the social buttons.
const shareIntents = {
  x: process.env.TORVEX_SHARE_INTENT_X || "https://x.com/intent/post",
  reddit: process.env.TORVEX_SHARE_INTENT_REDDIT || "https://www.reddit.com/submit",
  bluesky: process.env.TORVEX_SHARE_INTENT_BLUESKY || "https://bsky.app/intent/compose",
};

// The curated icons come from the one art table the native side embeds too.
const artTableFile = fileURLToPath(
  new URL("../app/src/adapters/recording/detectable/art_table.tsv", import.meta.url),
);
const ART_MODULE = "virtual:detectable-game-art";
function detectableArt(): Plugin {
  return {
    name: "torvex-detectable-art",
    resolveId: (id) => (id === ART_MODULE ? `\0${ART_MODULE}` : null),
    load(id) {
      if (id !== `\0${ART_MODULE}`) return null;
      this.addWatchFile(artTableFile);
      const entries = parseArtTable(readFileSync(artTableFile, "utf8"), artTableFile);
      return `export const entries = ${JSON.stringify(entries)};`;
    },
  };
}

// Store tests read local dates and relative times; they hold in one zone.
if (process.env.VITEST) process.env.TZ = "America/New_York";

const page = (name: string) => fileURLToPath(new URL(name, import.meta.url));
const input: Record<string, string> = { index: page("index.html") };
if (withHarness) input.harness = page("harness.html");

// /__shell.js is served by the shell, not bundled: that is the point, so the
// warning about it is noise.
const logger = createLogger();
const warn = logger.warn.bind(logger);
logger.warn = (msg, options) => {
  if (msg.includes('src="/__shell.js"')) return;
  warn(msg, options);
};

// A fresh environment and module graph per test file costs most of a run.
// Files that mount components or drive the store's shared singletons get
// their own; the rest share one per worker ("shared"). Unset runs them all,
// each file on its own.
const ALL_TESTS = ["src/**/tests/**/*.test.ts"];
const ISOLATED_TESTS = ["src/**/tests/**/*.svelte.test.ts", "src/lib/store/tests/thumbnails.test.ts"];
function testSet(set: string | undefined) {
  if (set === "isolated") return { include: ISOLATED_TESTS };
  if (set === "shared") return { include: ALL_TESTS, exclude: ISOLATED_TESTS, isolate: false };
  return { include: ALL_TESTS };
}

export default defineConfig({
  customLogger: logger,
  plugins: [svelte(), detectableArt(), rasterizeBrand()],
  define: {
    __TORVEX_VERSION__: JSON.stringify(version),
    __TORVEX_CRASH_ENDPOINT__: JSON.stringify(crashEndpoint),
    __TORVEX_STORE_CDN__: JSON.stringify(storeCdn),
    __TORVEX_ICON_CDN__: JSON.stringify(iconCdn),
    __TORVEX_SITE_URL__: JSON.stringify(siteUrl),
    __TORVEX_WEB_ADDRESS__: JSON.stringify(webAddress),
    __TORVEX_SHARE_INTENTS__: JSON.stringify(shareIntents),
    __TORVEX_DISCORD_INVITE__: JSON.stringify(discordInvite),
    // Builds with tests compare the development layouts too.
    __TORVEX_DEV_LAYOUTS__: JSON.stringify(withHarness),
  },
  // The art table lives with the native sources it is shared with.
  server: { fs: { allow: [page("."), dirname(artTableFile)] } },
  // Served as "/brand/..." and copied into the build as they are.
  publicDir: "static",
  build: {
    // The native build gives each build directory its own output folder.
    outDir: process.env.TORVEX_UI_OUT_DIR || "dist",
    emptyOutDir: true,
    // The bridge's content security policy allows no inline or evaluated
    // script, so everything is emitted as files.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: { input },
  },
  resolve: process.env.VITEST ? { conditions: ["browser"] } : undefined,
  test: {
    environment: "jsdom",
    // Worker threads start a test file's environment faster than processes.
    pool: "threads",
    // Half the cores: the browser suites start beside it and load whole pages
    // under a time limit.
    maxWorkers: "50%",
    ...testSet(process.env.TORVEX_VITEST_SET),
    // Whole-page walkthroughs under jsdom take seconds on a busy machine; the
    // default 5 s cut one short while other tests ran beside it.
    testTimeout: 20_000,
    env: { TZ: "America/New_York", LANG: "en_US.UTF-8" },
  },
});
