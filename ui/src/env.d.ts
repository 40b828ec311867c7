/// <reference types="svelte" />
/// <reference types="vite/client" />

declare const __TORVEX_VERSION__: string;
declare const __TORVEX_CRASH_ENDPOINT__: string;
declare const __TORVEX_STORE_CDN__: string;
declare const __TORVEX_ICON_CDN__: string;
declare const __TORVEX_SITE_URL__: string;
declare const __TORVEX_WEB_ADDRESS__: string;
declare const __TORVEX_SHARE_INTENTS__: { x: string; reddit: string; bluesky: string };

declare module "virtual:detectable-game-art" {
  export const entries: [slug: string, applicationId: string, iconHash: string][];
}
declare const __TORVEX_DISCORD_INVITE__: string;
declare const __TORVEX_DEV_LAYOUTS__: boolean;
