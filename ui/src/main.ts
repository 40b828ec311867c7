import { mount } from "svelte";
import App from "./App.svelte";
import { installGlobalErrorLogging } from "./lib/logging/log";
import { announceReady } from "./lib/startup/ready";

// Before the root mounts, so errors while mounting are mirrored too; ready
// once the exit listener is in place.
void announceReady(installGlobalErrorLogging());

const target = document.getElementById("app");
if (target) mount(App, { target });
