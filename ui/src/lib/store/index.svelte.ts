// The one application state store of the page.

import { AppStore } from "./app.svelte";

export { AppStore } from "./app.svelte";
export const app = new AppStore();
