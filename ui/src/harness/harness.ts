// Test harness page: the same root as the interface, plus the modules on a
// global the browser tests reach. Shipped only in builds with tests enabled.

import { mount } from "svelte";
import App from "../App.svelte";
import * as account from "../lib/account/account";
import * as backend from "../lib/backend/index";
import * as errors from "../lib/errors/recordingError";
import * as log from "../lib/logging/log";
import * as platform from "../lib/platform/platform";
import * as toasts from "../lib/toasts/toasts.svelte";

log.installGlobalErrorLogging();

const target = document.getElementById("app");
if (target) mount(App, { target });

Object.assign(window, {
  __torvexHarness: { account, backend, errors, log, platform, toasts },
});
