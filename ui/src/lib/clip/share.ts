// Social post addresses; the query is built by URLSearchParams so a title with
// "&", "#" or "?" cannot change the address.

export type SocialTarget = "x" | "reddit" | "bluesky";

export const SOCIAL_LABELS: Record<SocialTarget, { name: string; tooltip: string }> = {
  x: { name: "X", tooltip: "Open a post with this clip on X" },
  reddit: { name: "Reddit", tooltip: "Submit this clip to Reddit" },
  bluesky: { name: "Bluesky", tooltip: "Compose a Bluesky post with this clip" },
};

export function socialUrl(
  target: SocialTarget,
  title: string,
  link: string,
  intents: Record<SocialTarget, string> = __TORVEX_SHARE_INTENTS__,
): string {
  const url = new URL(intents[target]);
  const query: Record<string, string> =
    target === "x"
      ? { text: `${title} —`, url: link }
      : target === "reddit"
        ? { url: link, title }
        : { text: `${title} — ${link}` };
  url.search = new URLSearchParams(query).toString();
  return url.toString();
}

export const SHARE_NO_LINK = "The server did not return a share link. Try again.";
