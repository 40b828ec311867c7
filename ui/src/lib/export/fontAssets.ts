// The caption fonts' files (Latin subsets), emitted by Vite and served by the
// bridge from the page's own origin.

import { captionFontLoader, platformFaceLoader } from "./fonts";
import bricolage from "@fontsource-variable/bricolage-grotesque/files/bricolage-grotesque-latin-wght-normal.woff2?url";
import anton from "@fontsource/anton/files/anton-latin-400-normal.woff2?url";
import bangers from "@fontsource/bangers/files/bangers-latin-400-normal.woff2?url";
import marker from "@fontsource/permanent-marker/files/permanent-marker-latin-400-normal.woff2?url";

export const CAPTION_FONT_URLS: Readonly<Record<string, string>> = Object.freeze({
  bricolage,
  anton,
  bangers,
  marker,
});

/** Loads every caption face into this context's font set, once. */
export const ensureCaptionFontsLoaded = captionFontLoader(CAPTION_FONT_URLS, platformFaceLoader);
