// bench library_filter: the library's visible list over 10,000 clips (search,
// size sort, grouping and the windowed grid's rows) against the sqlite3 CLI's
// same search and size sort on the same rows (its own ".timer on" query
// time). Prints "bench library_filter ratio=… ours=… peer=…" (ns per pass).

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const ui = join(root, "ui");
const require = createRequire(join(ui, "package.json"));
const esbuild = require("esbuild");
const { compileModule } = require("svelte/compiler");

const COUNT = 10_000;
const PASSES = 30;
const QUERY = "ace";
const GAMES = ["Harbor Kart", "Moss Runners", "Iron Meadow", "Starfall Tactics", "Apex Legends"];
const WORDS = ["Clutch", "Ace", "Close call", "Comeback", "Flank", "Wipe", "Snipe", "Escape"];

/** The interface's own modules, bundled for Node; runes files compiled as the build does. */
async function loadModules() {
  const runes = {
    name: "svelte-runes",
    setup(build) {
      build.onLoad({ filter: /\.svelte\.ts$/ }, async (args) => {
        const { code } = await esbuild.transform(readFileSync(args.path, "utf8"), { loader: "ts" });
        const js = compileModule(code, { filename: args.path, generate: "server" }).js.code;
        return { contents: js, loader: "js", resolveDir: dirname(args.path) };
      });
    },
  };
  // Font files the store's export road names by address; the list never loads them.
  const urls = {
    name: "url-imports",
    setup(build) {
      build.onResolve({ filter: /\?url$/ }, (args) => ({ path: args.path, namespace: "url-stub" }));
      build.onLoad({ filter: /.*/, namespace: "url-stub" }, () => ({ contents: 'export default "/no-font.woff2";', loader: "js" }));
    },
  };
  const entry = [
    `export { filterAndSort, groupClips } from "./src/lib/library/filter";`,
    `export { windowRange } from "./src/lib/library/grid";`,
  ].join("\n");
  const out = await esbuild.build({
    stdin: { contents: entry, resolveDir: ui, loader: "ts" },
    bundle: true,
    format: "esm",
    platform: "node",
    write: false,
    logLevel: "error",
    plugins: [runes, urls],
  });
  return import(`data:text/javascript;base64,${Buffer.from(out.outputFiles[0].text).toString("base64")}`);
}

function rows() {
  const now = Date.now();
  return Array.from({ length: COUNT }, (_, i) => ({
    id: `clip-${i}`,
    title: `${WORDS[(i * 5) % WORDS.length]} ${i}`,
    game: GAMES[i % GAMES.length],
    sizeBytes: (((i * 7919) % 9973) + 3) * 100_000,
    createdMs: now - i * 3_600_000,
  }));
}

/** The store's clip fields the list reads. */
function clipOf(row, now) {
  const mib = row.sizeBytes / 2 ** 20;
  return {
    id: row.id,
    title: row.title,
    game: row.game,
    starred: false,
    shareCount: 0,
    cloudSaved: false,
    size: mib < 1024 ? `${Math.max(1, Math.round(mib))} MB` : `${(row.sizeBytes / 2 ** 30).toFixed(2)} GB`,
    duration: "00:30",
    capturedAtMs: row.createdMs,
    capturedAgeHours: (now - row.createdMs) / 3_600_000,
  };
}

function peerMs(data, dir) {
  const db = join(dir, "library.db");
  const values = data
    .map((r) => `('${r.id}', '${r.title}', '${r.game}', ${r.sizeBytes}, '${new Date(r.createdMs).toISOString()}')`)
    .join(",\n");
  execFileSync("sqlite3", [db], {
    input: `CREATE TABLE clips (id TEXT PRIMARY KEY, title TEXT NOT NULL, source_name TEXT NOT NULL,
      size_bytes INTEGER NOT NULL, created_at TEXT NOT NULL);
      BEGIN; INSERT INTO clips VALUES ${values}; COMMIT;`,
  });
  const query =
    `SELECT id FROM clips WHERE instr(lower(title), '${QUERY}') > 0 OR instr(lower(source_name), '${QUERY}') > 0 ` +
    `ORDER BY size_bytes DESC;`;
  // One warm-up, then the timed passes; only the "Run Time" lines count.
  const script = `.timer off\n${query}\n.timer on\n${Array(PASSES).fill(query).join("\n")}\n`;
  const out = execFileSync("sqlite3", [db], { input: script, encoding: "utf8", maxBuffer: 1 << 28 });
  const times = [...out.matchAll(/^Run Time: real ([\d.]+)/gm)].map((m) => Number(m[1]) * 1000);
  if (times.length !== PASSES) throw new Error(`sqlite3 gave ${times.length} timings`);
  return times.reduce((a, b) => a + b, 0) / times.length;
}

const { filterAndSort, groupClips, windowRange } = await loadModules();
const data = rows();
const dir = mkdtempSync(join(tmpdir(), "torvex-bench-library-"));
try {
  const now = Date.now();
  const clips = data.map((r) => clipOf(r, now));
  const filter = { pill: "All", sort: "largest", game: null, query: ` ${QUERY.toUpperCase()} ` };
  const pass = () => {
    const visible = filterAndSort(clips, filter);
    const groups = groupClips(visible, filter.sort, now);
    const range = windowRange({
      count: groups[0]?.clips.length ?? 0, columns: 4, pitch: 300, overscan: 2,
      viewTop: 37_500, viewHeight: 900, rowGap: 20, keep: -1,
    });
    return visible.length + range.endIndex;
  };
  for (let i = 0; i < 5; i++) pass();
  let sink = 0;
  const start = performance.now();
  for (let i = 0; i < PASSES; i++) sink += pass();
  const ours = (performance.now() - start) / PASSES;
  if (sink === 0) throw new Error("nothing matched");
  const peer = peerMs(data, dir);
  // Nanoseconds per pass, as the native benchmarks print.
  console.log(`bench library_filter ratio=${(ours / peer).toFixed(2)} ours=${Math.round(ours * 1e6)} peer=${Math.round(peer * 1e6)}`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
