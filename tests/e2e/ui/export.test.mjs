// Exports rendered by the export worker in Chromium on the harness page of the
// real program, over files ffmpeg makes in the clips folder at test time.
// Outputs are saved through the program's own command and read back with
// ffprobe. One program start serves every check.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { adts, exportTo as exportIn, ffmpeg, QUICK, run, streams } from "./exporting.mjs";
import { APP_ID, browserSkipped, makeHome, openHarness, processTable, startProgram, stopAll } from "./support.mjs";

// Decoding the whole file prints nothing when it is sound.
const decodeErrors = (file) => execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-i", file, "-f", "null", "-"], { stdio: ["ignore", "pipe", "pipe"] }).toString();

const clipOf = (sourceId, sourceInSec, sourceOutSec, audioGainDb = 0) => ({ sourceId, sourceInSec, sourceOutSec, audioGainDb, audioFadeInSec: 0, audioFadeOutSec: 0 });

/** The browser's processes: every descendant of this one that runs Chromium. */
function browserProcesses() {
  const table = processTable();
  const parents = new Map(table.map((p) => [p.pid, p.ppid]));
  const ours = (pid) => {
    for (let at = parents.get(pid); at; at = parents.get(at)) if (at === process.pid) return true;
    return false;
  };
  return table.filter((p) => ours(p.pid) && /chrom/i.test(p.exe ?? "")).map((p) => p.pid);
}

/** The summed peak resident size of the browser's processes since `resetPeaks`, in bytes. */
function peakResident() {
  let sum = 0;
  for (const pid of browserProcesses()) {
    try {
      const hwm = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
      if (hwm) sum += Number(hwm[1]) * 1024;
    } catch {
      // Gone meanwhile.
    }
  }
  return sum;
}
const resetPeaks = () => {
  for (const pid of browserProcesses()) {
    try {
      writeFileSync(`/proc/${pid}/clear_refs`, "5");
    } catch {
      // Gone meanwhile.
    }
  }
};

function topBoxes(file) {
  const bytes = readFileSync(file);
  const out = [];
  for (let at = 0; at + 8 <= bytes.length; ) {
    let size = bytes.readUInt32BE(at);
    if (size === 1) size = Number(bytes.readBigUInt64BE(at + 8));
    out.push(bytes.toString("latin1", at + 4, at + 8));
    if (size < 8) break;
    at += size;
  }
  return out;
}

describe("exports through the worker", { skip: browserSkipped ?? false }, () => {
  let home;
  let program;
  let harness;
  let clips;
  const path = (name) => join(clips, name);

  before(async () => {
    home = makeHome();
    clips = join(home.env.XDG_DATA_HOME, "Torvexd", "clips");
    mkdirSync(clips, { recursive: true });
    const x264 = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"];
    const aac = ["-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2"];
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:d=3", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=3", ...x264, "-g", "30", ...aac, path("quick30.mp4"));
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=60:d=2.5", ...x264, path("quick60.mp4"));
    const bt709 = ["-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"];
    ffmpeg("-f", "lavfi", "-i", "smptehdbars=size=320x180:rate=30:d=0.5", ...x264, ...bt709, path("bars.mp4"));
    ffmpeg("-f", "lavfi", "-i", "color=c=0x5a7a9c:size=640x360:rate=30:d=2", ...x264, ...bt709, path("flat.mp4"));
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=60:d=4", ...x264, path("long60.mp4"));
    // B pictures, and one sync sample in 8 s: a later part decodes everything before it.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:d=8", "-c:v", "libx264", "-preset", "veryfast", "-g", "250", "-sc_threshold", "0", "-pix_fmt", "yuv420p", path("sparse.mp4"));
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:d=1", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none", "-tag:v", "hvc1", path("hevc.mp4"));
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:d=1", "-c:v", "libvpx", "-deadline", "realtime", path("clip.webm"));
    // Noise whose level steps each second, 0.1 in second 0 up to 1.0 in second
    // 9 (noise, since a pure tone leaves an AAC encoder bits to spare).
    ffmpeg(
      "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:d=10",
      "-f", "lavfi", "-i", "aevalsrc=0.1*(floor(t)+1)*(2*random(0)-1)|0.1*(floor(t)+1)*(2*random(1)-1):s=48000:d=10",
      ...x264, "-g", "30", ...aac, path("steps.mp4"),
    );
    ffmpeg(
      "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:d=2",
      "-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=2",
      ...x264, "-g", "30", ...aac, path("half.mp4"),
    );
    // Black with one white frame at 1.000 s; silence with a 1 kHz beep from 1.000 s.
    ffmpeg(
      "-f", "lavfi", "-i", "color=black:s=320x180:r=30:d=2,format=yuv420p,drawbox=c=white:t=fill:enable='eq(n,30)'",
      "-f", "lavfi", "-i", "aevalsrc='if(gte(t,1),0.5*sin(2*PI*1000*t),0)|if(gte(t,1),0.5*sin(2*PI*1000*t),0)':s=48000:d=2",
      ...x264, "-g", "30", ...aac, path("sync.mp4"),
    );
    program = await startProgram(home);
    harness = await openHarness(program);
  });
  after(async () => {
    await harness?.close();
    await stopAll({ program, home });
  });

  const exportTo = (out, sources, intent, options) => exportIn(harness.page, out, sources, intent, options);
  const keyFrames = (file) =>
    run("ffprobe", ["-select_streams", "v", "-skip_frame", "nokey", "-show_entries", "frame=pts_time", "-of", "csv=p=0", file])
      .toString()
      .trim()
      .split("\n")
      .map(Number);
  const logText = () => {
    const dir = join(home.env.XDG_DATA_HOME, APP_ID, "logs");
    return existsSync(dir) ? readdirSync(dir).map((f) => readFileSync(join(dir, f), "utf8")).join("\n") : "";
  };

  test("a quick export renders the whole file at its own size and copies its audio", async () => {
    const out = path("quick30-out.mp4");
    const got = await exportTo(out, { src: path("quick30.mp4") }, QUICK);
    assert.equal(got.ok, true, got.message);
    assert.deepEqual([got.width, got.height], [1280, 720]);
    assert.deepEqual(topBoxes(out).slice(0, 3), ["ftyp", "moov", "mdat"]);
    const [v, a] = streams(out);
    assert.equal(v.codec_name, "h264");
    assert.equal(v.profile, "Constrained Baseline");
    assert.deepEqual([v.width, v.height, Number(v.nb_read_frames)], [1280, 720, 90]);
    assert.deepEqual([v.color_primaries, v.color_transfer, v.color_space, v.color_range], ["bt709", "bt709", "bt709", "tv"]);
    assert.deepEqual(keyFrames(out), [0, 2]);
    assert.equal(a.codec_name, "aac");
    assert.ok(adts(out).equals(adts(path("quick30.mp4"))), "the audio packets are the source's");
    assert.equal(decodeErrors(out), "");
    assert.match(logText(), /\[worker\] hardware H\.264 encode unavailable; falling back to avc1\.42e02a prefer-software/);
    assert.deepEqual([...new Set(got.stages)], ["demux", "encode", "mux"]);
  });

  test("a 60 fps source gets a key frame every 120 frames and no audio track", async () => {
    const out = path("quick60-out.mp4");
    const got = await exportTo(out, { src: path("quick60.mp4") }, QUICK);
    assert.equal(got.ok, true, got.message);
    const s = streams(out);
    assert.deepEqual(s.map((x) => x.codec_type), ["video"]);
    assert.equal(Number(s[0].nb_read_frames), 150);
    assert.deepEqual(keyFrames(out), [0, 2]);
  });

  test("colour bars keep their limited-range BT.709 values through the canvas", async () => {
    const out = path("bars-out.mp4");
    const got = await exportTo(out, { src: path("bars.mp4") }, QUICK);
    assert.equal(got.ok, true, got.message);
    const [v] = streams(out);
    assert.deepEqual([v.color_primaries, v.color_transfer, v.color_space, v.color_range], ["bt709", "bt709", "bt709", "tv"]);
    // Y, U and V along the colour bars, where the source is flat 8 pixels either side.
    const W = 320;
    const H = 180;
    const planes = (file) => {
      const raw = ffmpeg("-i", file, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-");
      return (x, y) => [raw[y * W + x], raw[W * H + (y >> 1) * (W >> 1) + (x >> 1)], raw[(W * H * 5) / 4 + (y >> 1) * (W >> 1) + (x >> 1)]];
    };
    const want = planes(path("bars.mp4"));
    const have = planes(out);
    const y = 40;
    let compared = 0;
    for (let x = 8; x < W - 8; x += 4) {
      const here = want(x, y).join();
      if (want(x - 8, y).join() !== here || want(x + 8, y).join() !== here) continue;
      // Two lossy encodes at a bars-sized bitrate move chroma most; a range or
      // matrix fault moves luma by 12 or more.
      const [dy, du, dv] = want(x, y).map((c, i) => Math.abs(c - have(x, y)[i]));
      assert.ok(dy <= 5 && du <= 10 && dv <= 10, `at x ${x}: ${have(x, y)} where the source has ${here}`);
      compared++;
    }
    assert.ok(compared >= 20, `only ${compared} flat points`);
  });

  test("the tab laid over the source's own samples looks as the canvas draws it", async () => {
    // Under the caption (its first 0.9 s) frames are drawn on the canvas; after
    // it, the tab is laid over the decoded samples. Its lines hold still until 1.8 s.
    const out = path("flat-out.mp4");
    const caption = { text: "x", style: { sizeScale: 0.058, uppercase: true, background: "scrim", color: "#ffffff" }, x: 0.15, y: 0.85, startMs: 0, endMs: 900 };
    const got = await exportTo(out, { src: path("flat.mp4") }, { ...QUICK, watermark: { x: 0.82, y: 0.13 }, texts: [caption] });
    assert.equal(got.ok, true, got.message);
    const [v] = streams(out);
    assert.deepEqual([v.color_space, v.color_range, Number(v.nb_read_frames)], ["bt709", "tv", 60]);
    const W = 640;
    const H = 360;
    const raw = ffmpeg("-i", out, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-");
    const source = ffmpeg("-i", path("flat.mp4"), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-");
    // Y, U and V means and the largest luma difference over the tab's box (576x117 at 1080p, so 192x39 here).
    const box = { x: 430, y: 28, w: 190, h: 38 };
    const frame = (bytes, k) => bytes.subarray(k * W * H * 1.5, (k + 1) * W * H * 1.5);
    const compare = (a, b) => {
      let dy = 0;
      let maxY = 0;
      let du = 0;
      let dv = 0;
      for (let y = box.y; y < box.y + box.h; y++) {
        for (let x = box.x; x < box.x + box.w; x++) {
          const d = Math.abs(a[y * W + x] - b[y * W + x]);
          dy += d;
          maxY = Math.max(maxY, d);
          const c = (y >> 1) * (W >> 1) + (x >> 1);
          du += Math.abs(a[W * H + c] - b[W * H + c]);
          dv += Math.abs(a[W * H * 1.25 + c] - b[W * H * 1.25 + c]);
        }
      }
      const n = box.w * box.h;
      return { dy: dy / n, maxY, du: du / n, dv: dv / n };
    };
    const canvas = frame(raw, 15);
    const planes = frame(raw, 45);
    for (const f of [canvas, planes]) {
      const shown = compare(f, source);
      assert.ok(shown.dy > 12, `the tab shows: ${JSON.stringify(shown)}`);
    }
    // Edges of the lines differ with the rounding of each way, and the canvas's
    // way is a few levels off in dark tones; a range, matrix, place or blend
    // fault moves the whole box by more.
    const same = compare(canvas, planes);
    assert.ok(same.dy <= 4 && same.du <= 4 && same.dv <= 4, JSON.stringify(same));
    const at = (f, x, y) => [f[y * W + x], f[W * H + (y >> 1) * (W >> 1) + (x >> 1)], f[W * H * 1.25 + (y >> 1) * (W >> 1) + (x >> 1)]];
    // The panel, rgba(10 9 8 / 0.5) over the source in RGB, in BT.709 video range.
    const [sy, su, sv] = at(source, 440, 46);
    const l = ((sy - 16) * 255) / 219;
    const rgb = [l + 1.5748 * ((sv - 128) * 255) / 224, 0, l + 1.8556 * ((su - 128) * 255) / 224];
    rgb[1] = (l - 0.2126 * rgb[0] - 0.0722 * rgb[2]) / 0.7152;
    const over = rgb.map((c, i) => (c * 127 + [10, 9, 8][i] * 128) / 255);
    const ol = 0.2126 * over[0] + 0.7152 * over[1] + 0.0722 * over[2];
    const panel = [16 + (219 / 255) * ol, 128 + ((224 / 255) * (over[2] - ol)) / 1.8556, 128 + ((224 / 255) * (over[0] - ol)) / 1.5748];
    for (const [f, slack] of [
      [planes, 2],
      [canvas, 4],
    ]) {
      const got = at(f, 440, 46);
      got.forEach((c, i) => assert.ok(Math.abs(c - panel[i]) <= slack, `panel ${got} where ${panel.map(Math.round)} is wanted`));
    }
    // Away from the tab the frame is the source's colour.
    const away = at(planes, 100, 300);
    const want = at(source, 100, 300);
    away.forEach((c, i) => assert.ok(Math.abs(c - want[i]) <= 2, `${away} where the source has ${want}`));
  });

  test("refusals: an HEVC primary, an HEVC clip on the track, a truncated file, a cancel during the encode", async () => {
    const hevc = await exportTo(path("never.mp4"), { src: path("hevc.mp4") }, QUICK);
    assert.equal(hevc.ok, false);
    assert.match(hevc.message, /^export: this clip's video codec \((hev1|hvc1)\.[^)]+\) isn't supported for decoding on this system$/);

    // Refused before any frame is made, naming the source.
    const intent = { ...QUICK, clips: [clipOf("src", 0, 1), clipOf("hev", 0, 1)], untouchedAudio: false };
    const started = Date.now();
    const onTrack = await exportTo(path("never.mp4"), { src: path("quick30.mp4"), hev: path("hevc.mp4") }, intent);
    assert.equal(onTrack.ok, false);
    assert.match(onTrack.message, /^export demux: source hev could not be read: /);
    assert.ok(Date.now() - started < 10_000);

    // ffmpeg writes the movie box last: the first half alone has none.
    const whole = readFileSync(path("quick60.mp4"));
    writeFileSync(path("truncated.mp4"), whole.subarray(0, whole.length >> 1));
    const truncated = await exportTo(path("never.mp4"), { src: path("truncated.mp4") }, QUICK);
    assert.equal(truncated.ok, false);
    assert.match(truncated.message, /^export demux: source src could not be read: ./);

    const canceled = await exportTo(path("never.mp4"), { src: path("quick30.mp4") }, QUICK, { cancelAtEncode: true });
    assert.deepEqual([canceled.ok, canceled.name, canceled.message], [false, "AbortError", "Export canceled"]);
    assert.equal(existsSync(path("never.mp4")), false);
    // A terminated worker goes away on its own time.
    await Promise.all(harness.page.workers().map((w) => w.waitForEvent("close", { timeout: 5000 })));
    assert.equal(harness.page.workers().length, 0);
  });

  test("a VP8 WebM clip on the track exports, its picture after the recording's", async () => {
    const out = path("webm-out.mp4");
    const intent = { ...QUICK, clips: [clipOf("src", 0, 1), clipOf("web", 0, 1)], untouchedAudio: false };
    const got = await exportTo(out, { src: path("quick30.mp4"), web: path("clip.webm") }, intent);
    assert.equal(got.ok, true, got.message);
    const [v] = streams(out);
    assert.ok(Math.abs(Number(v.duration) - 2) <= 1 / 30 + 1e-6, `video ${v.duration}`);
    assert.equal(decodeErrors(out), "");
    const px = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-ss", "1.5", "-i", out, "-frames:v", "1", "-vf", "scale=16:9", "-f", "rawvideo", "-pix_fmt", "gray", "-"]);
    assert.ok(px.reduce((a, b) => a + b, 0) / px.length > 40, "the WebM's picture, not black");
  });

  test("a mix of two ranges keeps each second's level and encodes AAC-LC at 160 kb/s", async () => {
    const out = path("mix-out.mp4");
    const intent = { ...QUICK, clips: [clipOf("src", 0, 2), clipOf("src", 5, 6)], untouchedAudio: false };
    const got = await exportTo(out, { src: path("steps.mp4") }, intent);
    assert.equal(got.ok, true, got.message);
    const [v, a] = streams(out);
    assert.ok(Math.abs(Number(v.duration) - 3) <= 1 / 30 + 1e-6, `video ${v.duration}`);
    assert.ok(Math.abs(Number(a.duration) - 3) <= 1024 / 48000 + 1e-6, `audio ${a.duration}`);
    assert.deepEqual([a.codec_name, a.profile, a.sample_rate, a.channels], ["aac", "LC", "48000", 2]);
    assert.ok(Math.abs(Number(a.bit_rate) - 160_000) <= 16_000, `bit rate ${a.bit_rate}`);
    const want = secondLevels(path("steps.mp4")).filter((_, i) => [0, 1, 5].includes(i));
    const got3 = secondLevels(out).slice(0, 3);
    assert.ok(got3.every((db, i) => Math.abs(db - want[i]) < 1), `levels ${got3} against ${want}`);
    assert.equal(decodeErrors(out), "");
  });

  test("an imported clip on the track plays its own sound", async () => {
    const out = path("imported-out.mp4");
    const intent = { ...QUICK, clips: [clipOf("src", 0, 2), clipOf("half", 0, 2)], untouchedAudio: false };
    const got = await exportTo(out, { src: path("steps.mp4"), half: path("half.mp4") }, intent);
    assert.equal(got.ok, true, got.message);
    const [v, a] = streams(out);
    assert.ok(Math.abs(Number(v.duration) - 4) <= 1 / 30 + 1e-6, `video ${v.duration}`);
    assert.ok(Math.abs(Number(a.duration) - 4) <= 1024 / 48000 + 1e-6, `audio ${a.duration}`);
    // A 0.5 sine has an RMS of 0.354: -9 dB.
    for (const db of secondLevels(out).slice(2, 4)) assert.ok(Math.abs(db - 20 * Math.log10(0.5 / Math.SQRT2)) < 1, `level ${db}`);
  });

  test("a caption past the end adds black, silent frames with the caption on them", async () => {
    const out = path("tail-out.mp4");
    const caption = { text: "LATE", style: { sizeScale: 0.2, uppercase: true, background: "none", color: "#ffffff" }, x: 0.5, y: 0.5, startMs: 2500, endMs: 4000 };
    const intent = { ...QUICK, clips: [clipOf("src", 0, 2)], outputDurationSec: 4, texts: [caption], untouchedAudio: false };
    const got = await exportTo(out, { src: path("sync.mp4") }, intent);
    assert.equal(got.ok, true, got.message);
    const [v] = streams(out);
    assert.ok(Math.abs(Number(v.duration) - 4) <= 1 / 30 + 1e-6, `video ${v.duration}`);
    const peaks = frameStats(out, "YMAX");
    const during = (from, to) => peaks.filter(([t]) => t >= from && t < to).map(([, y]) => y);
    // Black between the track's end and the caption, the caption's white after.
    assert.ok(during(2.05, 2.45).every((y) => y < 30), "black before the caption");
    assert.ok(during(2.55, 3.95).every((y) => y > 128), "the caption is drawn");
    const tail = secondLevels(out, 2);
    assert.ok(tail.length >= 2 && tail.every((db) => db < -60), `tail levels ${tail}`);
  });

  test("parts encoded at once join into the frames one encoder makes of the same export", async () => {
    // Two clips, an overlay across the first cut, a caption and black past the track's end, the tab over it all.
    const overlay = {
      clipId: "ov", sourceId: "pic", sourceInSec: 0.5, sourceOutSec: 4.5, timelineStartSec: 2,
      x: 0.6, y: 0.6, scale: 0.3, cornerRadius: 0, opacity: 1, audioGainDb: -120, audioFadeInSec: 0, audioFadeOutSec: 0, muted: true,
    };
    const caption = { text: "END", style: { sizeScale: 0.2, uppercase: true, background: "none", color: "#ffffff" }, x: 0.5, y: 0.5, startMs: 7000, endMs: 9000 };
    const intent = {
      ...QUICK, watermark: { x: 0.82, y: 0.13 }, clips: [clipOf("src", 0.2, 3.9), clipOf("src", 4.4, 8)], overlays: [overlay], texts: [caption],
      outputDurationSec: 9, untouchedAudio: false,
    };
    const sources = { src: path("sparse.mp4"), pic: path("steps.mp4") };
    const cores = (n) => harness.page.evaluate((value) => Object.defineProperty(navigator, "hardwareConcurrency", { value, configurable: true }), n);
    const outs = [];
    try {
      for (const n of [1, 12]) {
        await cores(n);
        const out = path(`parts-${n}.mp4`);
        const got = await exportTo(out, sources, intent);
        assert.equal(got.ok, true, got.message);
        outs.push(out);
      }
    } finally {
      await harness.page.evaluate(() => delete navigator.hardwareConcurrency);
    }
    const parts = logText().match(/\[worker\] parts \S+/g) ?? [];
    assert.ok(parts.some((line) => /^\[worker\] parts \[\[0,\d+\],\[\d+,\d+\],\[\d+,271\]\]$/.test(line)), parts.join(" "));
    const [one, three] = outs;
    const times = (file) => run("ffprobe", ["-select_streams", "v", "-show_entries", "frame=pts_time", "-of", "csv=p=0", file]).toString().trim().split("\n");
    // 111 and 108 frames of the clips, then 52 of black to 9 s.
    assert.equal(times(one).length, 271);
    assert.deepEqual(times(three), times(one));
    assert.deepEqual(keyFrames(three), keyFrames(one));
    // Every two seconds, and where the encoder sees a new scene (the caption at 7 s).
    assert.deepEqual(keyFrames(one).map((t) => Math.round(t * 100) / 100), [0, 2, 4, 6, 7, 8]);
    assert.equal(decodeErrors(three), "");
    // The pictures agree to the encoders' own differences, frame for frame, overlay and caption included.
    const [a, b] = [one, three].map((file) => frameStats(file, "YAVG"));
    const worst = Math.max(...a.map(([, y], n) => Math.abs(y - b[n][1])));
    assert.ok(worst < 2, `frames differ by up to ${worst} in mean luma`);
  });

  test("the flash and the beep stay within 22 ms, copied and mixed", async () => {
    const cases = [
      ["sync-quick.mp4", QUICK],
      ["sync-mixed.mp4", { ...QUICK, clips: [clipOf("src", 0, 2, -3)], untouchedAudio: false }],
    ];
    for (const [name, intent] of cases) {
      const got = await exportTo(path(name), { src: path("sync.mp4") }, intent);
      assert.equal(got.ok, true, got.message);
      const flash = frameStats(path(name), "YAVG").find(([, y]) => y > 128)?.[0];
      const beep = beepStart(path(name));
      assert.ok(flash !== undefined && beep !== undefined, `${name}: flash ${flash}, beep ${beep}`);
      assert.ok(Math.abs(flash - 1) < 0.022 && Math.abs(beep - flash) < 0.022, `${name}: flash ${flash}, beep ${beep}`);
    }
  });

  test("an overlay is drawn in its box for its time only, frames decoded as the output goes", async () => {
    const out = path("overlay-out.mp4");
    // The moving test picture at half width in the top-left quarter, from 1 s to 2 s.
    const overlay = {
      clipId: "ov", sourceId: "pic", sourceInSec: 0, sourceOutSec: 1, timelineStartSec: 1,
      x: 0, y: 0, scale: 0.5, cornerRadius: 0, opacity: 1, audioGainDb: -120, audioFadeInSec: 0, audioFadeOutSec: 0, muted: true,
    };
    const intent = { ...QUICK, clips: [clipOf("src", 0, 2)], overlays: [overlay], untouchedAudio: false };
    const got = await exportTo(out, { src: path("sync.mp4"), pic: path("steps.mp4") }, intent);
    assert.equal(got.ok, true, got.message);
    const crop = (x, y) => frameStats(out, "YMAX", `crop=40:40:${x}:${y},`);
    const shown = (rows) => rows.filter(([t]) => t >= 1.05 && t < 1.95).map(([, y]) => y);
    const hidden = (rows) => rows.filter(([t]) => (t < 0.95 || t >= 2.05) && Math.abs(t - 1) > 0.02).map(([, y]) => y);
    const inside = crop(60, 30);
    const outside = crop(260, 140);
    assert.ok(shown(inside).every((y) => y > 60), "the overlay shows in its box");
    assert.ok(hidden(inside).every((y) => y < 30), "and nowhere else in time");
    assert.ok(shown(outside).every((y) => y < 30), "the rest of the frame stays the primary's black");
    assert.equal(decodeErrors(out), "");
  });

  // 240 frames: held instead of drawn as the output goes, their decoded
  // frames alone would pass the bound twice. The browser is the same beside an
  // instrumented program, so the sanitizer run leaves this out.
  const instrumented = Number(process.env.TORVEX_TEST_TIME_SCALE) > 1;
  test("an overlay over a whole 720p60 export costs the browser less than 150 MB more at its peak", { skip: instrumented }, async () => {
    const overlay = {
      clipId: "ov", sourceId: "again", sourceInSec: 0, sourceOutSec: 4, timelineStartSec: 0,
      x: 0, y: 0, scale: 0.5, cornerRadius: 0, opacity: 1, audioGainDb: -120, audioFadeInSec: 0, audioFadeOutSec: 0, muted: true,
    };
    const sources = { src: path("long60.mp4"), again: path("long60.mp4") };
    const peaks = [];
    for (const overlays of [[], [overlay]]) {
      resetPeaks();
      const got = await exportTo(path("long60-out.mp4"), sources, { ...QUICK, clips: [clipOf("src", 0, 4)], overlays, untouchedAudio: false });
      assert.equal(got.ok, true, got.message);
      peaks.push(peakResident());
    }
    assert.ok(peaks[0] > 0, "the browser's processes were found");
    const more = peaks[1] - peaks[0];
    assert.ok(more < 150 * 2 ** 20, `the overlay added ${(more / 2 ** 20).toFixed(0)} MB at the peak`);
  });

  /** [pts_time, value] of one signalstats key for each frame. */
  function frameStats(file, key, pre = "") {
    const text = run("ffmpeg", ["-nostdin", "-i", file, "-vf", `${pre}signalstats,metadata=print:key=lavfi.signalstats.${key}:file=-`, "-f", "null", "-"]).toString();
    return [...text.matchAll(new RegExp(`pts_time:([\\d.]+)\\s+lavfi\\.signalstats\\.${key}=([\\d.]+)`, "g"))].map((m) => [Number(m[1]), Number(m[2])]);
  }

  /** Where the first audio track's silence ends. */
  function beepStart(file) {
    const text = run("ffmpeg", ["-nostdin", "-i", file, "-map", "0:a:0", "-af", "silencedetect=n=-40dB:d=0.2,ametadata=print:key=lavfi.silence_end:file=-", "-f", "null", "-"]).toString();
    const m = /lavfi\.silence_end=([\d.]+)/.exec(text);
    return m ? Number(m[1]) : undefined;
  }

  /** RMS in dB of each whole second of the first audio track, from second `from`. */
  function secondLevels(file, from = 0) {
    const text = run("ffmpeg", [
      "-nostdin", "-i", file, "-map", "0:a:0", "-af", `atrim=start=${from},asetnsamples=48000,astats=metadata=1:reset=1,ametadata=print:key=lavfi.astats.Overall.RMS_level:file=-`, "-f", "null", "-",
    ]).toString();
    return [...text.matchAll(/RMS_level=(-?[\d.]+|-inf)/g)].map((m) => (m[1] === "-inf" ? -200 : Number(m[1])));
  }
});
