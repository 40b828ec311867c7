// Test harness page: the same root as the interface, plus the modules, the
// store and a record of every native call on a global the browser tests
// reach. Shipped only in builds with tests enabled. "?crash=<address>"
// stands in for the crash-report build setting, and "?storeCdn=" and
// "?iconCdn=" for the art hosts, so one build can be tested against peers
// started by the test.

import { mount, unmount } from "svelte";
import App from "../App.svelte";
import { account } from "../lib/account/account";
import * as backend from "../lib/backend/index";
import * as errors from "../lib/errors/recordingError";
import * as log from "../lib/logging/log";
import { setArtHosts } from "../lib/art/gameArt";
import * as platform from "../lib/platform/platform";
import ClipPlayer from "../lib/player/ClipPlayer.svelte";
import { app } from "../lib/store/index.svelte";
import * as toasts from "../lib/toasts/toasts.svelte";
import * as edl from "../lib/editor/edl";
import * as projectStore from "../lib/editor/projectStore";
import * as mp4Timing from "../lib/editor/mp4Timing";
import * as audioDecode from "../lib/editor/audioDecode";
import * as waveform from "../lib/editor/waveform";
import * as filmstrip from "../lib/editor/filmstrip";
import * as media from "../lib/editor/media";
import * as audioMix from "../lib/export/audioMix";
import * as standInAudioEncoder from "../lib/export/standInAudioEncoder";
import * as exportClient from "../lib/export/exportClient";
import * as exportPipeline from "../lib/export/exportPipeline";
import * as composite from "../lib/export/composite";
import * as fonts from "../lib/export/fonts";
import * as fontAssets from "../lib/export/fontAssets";
import * as renderSpec from "../lib/export/renderSpec";
import * as textOverlay from "../lib/export/textOverlay";
import * as watermarkBanner from "../lib/export/watermarkBanner";
import * as compositor from "./compositor";
import * as autoCaptions from "../lib/editor/autoCaptions/client";
import { mountAutoCaptions } from "./captionHost.svelte";
import { openSessions } from "../lib/editor/editorSession.svelte";
import * as timelineMath from "../lib/editor/timelineMath";
import * as panelMath from "../lib/editor/panelMath";

interface SpiedCall {
  name: string;
  args?: unknown;
  at: number;
  /** When the answer or the failure arrived (native calls only). */
  settled?: number;
  /** Shell services (window, updater, process ...) are marked apart. */
  service?: true;
}

/** A player of its own, for props no screen sets yet (a preview range). */
function mountPlayer(props: { src: string; poster?: string; rangeStart?: number; rangeEnd?: number }) {
  const target = document.createElement("div");
  target.className = "harness-player";
  target.style.width = "640px";
  document.body.append(target);
  const player = mount(ClipPlayer, { target, props });
  return () => {
    void unmount(player);
    target.remove();
  };
}

// Listener registrations appear as "listen <event>", so tests can check
// what was in place before a call.
const calls: SpiedCall[] = [];
const shell = window.__TORVEX_SHELL__;
if (shell) {
  const invoke = shell.invoke.bind(shell);
  shell.invoke = (name, args) => {
    const shown = args && "body" in args ? { headers: args.headers } : args;
    const call: SpiedCall = { name, args: shown, at: performance.now() };
    calls.push(call);
    const answer = invoke(name, args);
    // When the answer came, so tests can tell whether calls overlapped.
    const settled = () => (call.settled = performance.now());
    answer.then(settled, settled);
    return answer;
  };
  if (shell.service) {
    const service = shell.service.bind(shell);
    shell.service = (name, args) => {
      calls.push({ name, args, at: performance.now(), service: true });
      return service(name, args);
    };
  }
  const listen = shell.listen.bind(shell);
  shell.listen = (event, handler) => {
    calls.push({ name: `listen ${event}`, at: performance.now() });
    return listen(event, handler);
  };
}

const query = new URLSearchParams(location.search);
const crash = query.get("crash");
setArtHosts({ store: query.get("storeCdn") ?? undefined, icons: query.get("iconCdn") ?? undefined });
void log.installGlobalErrorLogging({
  production: import.meta.env.PROD,
  endpoint: crash ?? __TORVEX_CRASH_ENDPOINT__,
  version: __TORVEX_VERSION__,
});

const target = document.getElementById("app");
if (target) mount(App, { target, props: { start: false } });
app.initFrontendLifecycle();
const ready = app.bootstrap();

Object.assign(window, {
  __torvexHarness: {
    account,
    backend,
    errors,
    log,
    platform,
    toasts,
    app,
    calls,
    ready,
    mountPlayer,
    editor: { edl, projectStore, mp4Timing, audioDecode, waveform, filmstrip, media, audioMix, standInAudioEncoder, exportClient, exportPipeline, composite, fonts, fontAssets, renderSpec, textOverlay, watermarkBanner, compositor, autoCaptions, mountAutoCaptions, openSessions, timelineMath, panelMath },
  },
});
