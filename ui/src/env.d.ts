/// <reference types="svelte" />
/// <reference types="vite/client" />

declare const __TORVEX_VERSION__: string;
declare const __TORVEX_CRASH_ENDPOINT__: string;
