// Header values of the raw-body commands.

/** Nearest integer, halves upward, as decimal text (1919.5 -> "1920"). */
export function roundedHeader(value: number): string {
  return String(Math.floor(value + 0.5));
}

/** A path percent-encoded as a URI component; null becomes "". */
export function encodedPathHeader(path: string | null): string {
  return path === null ? "" : encodeURIComponent(path);
}
