// Test harness page: the same root as the interface, plus the modules on a
// global the browser tests reach. Shipped only in builds with tests enabled.
// "?crash=<address>" stands in for the crash-report build setting, so one
// build can be tested against a collector started by the test.

import { mount } from "svelte";
import App from "../App.svelte";
import { account } from "../lib/account/account";
import * as backend from "../lib/backend/index";
import * as errors from "../lib/errors/recordingError";
import * as log from "../lib/logging/log";
import * as platform from "../lib/platform/platform";
import { announceReady } from "../lib/startup/ready";
import * as toasts from "../lib/toasts/toasts.svelte";

const crash = new URLSearchParams(location.search).get("crash");
const logging = log.installGlobalErrorLogging({
  production: import.meta.env.PROD,
  endpoint: crash ?? __TORVEX_CRASH_ENDPOINT__,
  version: __TORVEX_VERSION__,
});
// Ready for events as the interface is: once the exit listener is in place.
const ready = announceReady(logging);

const target = document.getElementById("app");
if (target) mount(App, { target });

Object.assign(window, {
  __torvexHarness: { account, backend, errors, log, platform, toasts, ready },
});
