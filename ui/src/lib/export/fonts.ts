// The caption font registry and its one-time loading into a font set (the
// page's or a worker's).

import { logToFile } from "../logging/log";

export interface CaptionFont {
  id: string;
  label: string;
  family: string;
  weight: number;
  fallback: string;
}

export const CAPTION_FONTS: readonly CaptionFont[] = Object.freeze([
  { id: "bricolage", label: "Bricolage", family: "Bricolage Grotesque", weight: 700, fallback: '"Geist", system-ui, sans-serif' },
  { id: "anton", label: "Anton", family: "Anton", weight: 400, fallback: '"Bricolage Grotesque", system-ui, sans-serif' },
  { id: "bangers", label: "Bangers", family: "Bangers", weight: 400, fallback: '"Bricolage Grotesque", system-ui, cursive' },
  { id: "marker", label: "Marker", family: "Permanent Marker", weight: 400, fallback: '"Bricolage Grotesque", system-ui, cursive' },
]);

export const DEFAULT_FONT_ID = "bricolage";

export function resolveCaptionFont(id?: string | null): CaptionFont {
  return CAPTION_FONTS.find((font) => font.id === id) ?? CAPTION_FONTS[0]!;
}

/** Each face at its own weight, so single-weight faces are never synthesised bold. */
export function captionFontSpec(id: string | undefined, sizePx: number): string {
  const font = resolveCaptionFont(id);
  return `${font.weight} ${sizePx}px "${font.family}", ${font.fallback}`;
}

/** Registers one face with a font set; rejects when the file fails to load. */
export type FaceLoader = (family: string, url: string, weight: string) => Promise<void>;

interface FontFaceSetLike {
  add(face: FontFace): unknown;
}

/** The platform's loader: a FontFace added to the document's or the worker's font set. */
export const platformFaceLoader: FaceLoader = async (family, url, weight) => {
  const scope = globalThis as unknown as { fonts?: FontFaceSetLike; document?: { fonts?: FontFaceSetLike } };
  const set = scope.document?.fonts ?? scope.fonts;
  if (typeof FontFace === "undefined" || !set) throw new Error("no font set here");
  const face = new FontFace(family, `url(${JSON.stringify(url)})`, { weight });
  await face.load();
  set.add(face);
};

/** A loader of all caption faces whose work happens once; it always resolves. */
export function captionFontLoader(urls: Record<string, string>, load: FaceLoader): () => Promise<void> {
  let done: Promise<void> | null = null;
  return () => {
    done ??= Promise.all(
      CAPTION_FONTS.map(async (font) => {
        const url = urls[font.id];
        if (!url) return;
        const weight = font.id === DEFAULT_FONT_ID ? "200 800" : String(font.weight);
        try {
          await load(font.family, url, weight);
        } catch (error) {
          logToFile("warn", `caption font ${font.id} did not load: ${String(error)}`, "fonts");
        }
      }),
    ).then(() => undefined);
    return done;
  };
}
