// Native error texts turned into user sentences, and the placeholder hue of
// a capture source or clip.

export type EncoderSetting = "GPU" | "Compatibility";

export const DEFAULT_FALLBACK = "Recording hit a problem. Try again.";

const COMPATIBILITY_HINT =
  " If this keeps happening, switch to Compatibility mode in Settings → Advanced.";

/** The text of a caught value: a string, an error's message, else "". */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error != null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return error == null ? "" : String(error);
}

function withFullStop(text: string): string {
  return /[.!?]$/.test(text) ? text : `${text}.`;
}

/** The user sentence for a native error text; first matching rule wins. */
export function mapRecordingError(
  error: unknown,
  fallback: string = DEFAULT_FALLBACK,
  encoder: EncoderSetting = "GPU",
): string {
  const raw = errorText(error);
  const text = raw.toLowerCase();
  const has = (...needles: string[]) => needles.some((n) => text.includes(n));
  if (has("no capture sources", "source_id")) return "No capture source is selected yet.";
  if (has("already active")) return "Recording is already running.";
  if (has("not active")) return "Start recording before saving a clip.";
  if (has("no video frames", "first video frame", "visible and updating")) {
    return (
      "Torvexd can see that window, but Windows Graphics Capture is not receiving video " +
      "frames from it. Bring the game forward for a moment, or switch to monitor capture."
    );
  }
  if (has("buffer", "segment")) {
    return "Torvexd is still filling the clip buffer. Try again in a moment.";
  }
  if (has("encoder", "nvenc", "media foundation")) {
    const own = withFullStop(raw.trim());
    return encoder === "Compatibility"
      ? `Compatibility (Media Foundation) recording failed: ${own}`
      : `${own}${COMPATIBILITY_HINT}`;
  }
  if (has("capture", "wgc", "window")) {
    return "That capture source is not available anymore. Pick another source and try again.";
  }
  return fallback;
}

/** What the store shows for a failure: the mapped sentence, or the error's own
 * text when only the fallback matched and the error has one. */
export function surfacedErrorText(
  error: unknown,
  fallback: string = DEFAULT_FALLBACK,
  encoder: EncoderSetting = "GPU",
): string {
  const message = mapRecordingError(error, fallback, encoder);
  const own = errorText(error);
  return message === fallback && own !== "" ? own : message;
}

/** Shows the surfaced text through `show`, then rethrows: the caught error
 * itself, or a new one with that text when it was not an Error. */
export function backendError(
  error: unknown,
  show: (message: string) => void,
  fallback: string = DEFAULT_FALLBACK,
  encoder: EncoderSetting = "GPU",
): never {
  const message = surfacedErrorText(error, fallback, encoder);
  show(message);
  throw error instanceof Error ? error : new Error(message);
}

/** Hue 0..359 from an id: h = h * 31 + code unit, kept unsigned 32-bit. */
export function thumbHue(id: string): number {
  let hash = 0;
  for (let i = 0; i < id.length; i++) {
    hash = (Math.imul(hash, 31) + id.charCodeAt(i)) >>> 0;
  }
  return hash % 360;
}
