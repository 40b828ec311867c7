import { mount } from "svelte";
import App from "./App.svelte";
import { installGlobalErrorLogging } from "./lib/logging/log";

// Before the root mounts, so errors while mounting are mirrored too. The
// store announces readiness once its sign-in listener is in place.
void installGlobalErrorLogging();

const target = document.getElementById("app");
if (target) mount(App, { target });
