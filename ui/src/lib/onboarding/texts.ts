// The getting-started screens' texts.

export const STEPS = ["Record", "Clip", "Share"] as const;
export const checklistLabel = (done: number) => `Getting started: ${done} of 3 done`;
export const HIDE_CHECKLIST = "Hide getting started";

export const HEADING_TIPS = "Let's get your first clip";
export const HEADING_PLAIN = "Nothing clipped yet";
export const recordingLead = (source: string) => [`Recording ${source}. Press `, " after your next good moment."];
export const idleLead = (seconds: number) => [
  "Open a game and play. When something good happens, press ",
  ` and the last ${seconds} seconds land here.`,
];
export const GAMES_HEADING = "Games on this PC";
export const RUNNING = "Running";
export const launchTitle = (name: string) => `Launch ${name} in Steam`;
export const NO_GAMES = "No games found yet";
export const NO_GAMES_HINT = "Games are picked up when they start. To record something else now, pick a window or screen.";
export const RECORD = "Record";
export const ADD_GAME = "Add a game Torvexd missed";
export const AUTO_RECORD = "Record automatically when a game starts";
export const CLIP_KEY = "Clip key";
export const HIDE_TIPS = "Hide tips";
export const REC = "REC";
export const slotKeep = (length: string) => `It keeps the last ${length}`;
export const SLOT_EMPTY = "Your first clip appears here";
export const slotPressLead = ["Press ", " after your next good moment"];
export const slotPressGame = ["Press ", " in a game"];

export const FIRST_CLIP = "Your first clip";
export const LATEST_CLIP = "Your latest clip";
export const saved = (relative: string) => `Saved ${relative}`;
export const SHARE_PITCH = "Share it and you get a link that plays in Discord, X or a browser.";
export const SHARE_IT = "Share it";
export const SHARING = "Making your link…";
export const TRY_AGAIN = "Try again";
export const TRIM_FIRST = "Trim first";
export const COPIES = "Copies the link for you.";
export const NOT_NOW = "Not now";
export const NO_LINK = "The server didn't return a link. Try again.";
export const LINK_COPIED = "Link copied";
export const PASTE_IT = "Paste it in Discord. It plays right in the chat, no download or sign-in for your friends.";
export const COPY = "Copy";
export const COPIED = "Copied";
export const COPIED_FOR_MS = 1_600;
export const VIEWS = "Views";
export const WORKS_UNTIL = "Link works until";
export const nextOne = ["Next one's easier: press ", " right after a good play and it's here when you look."];
export const DONE = "Done";

export const SETUP_HEADING = "Set up recording on this PC";
export const SETUP_TEXT = "Your clips are here from the cloud. Recording settings are per PC.";
export const SETUP_AUTO = "Record games automatically";
export const CLOSE_SETUP = "Close this notice";


/** m:ss of a clip length in seconds. */
export function clipLengthText(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** "Link works until" with the long month and day; null when unknown. */
export function untilText(expiresAt: string | null): string | null {
  if (!expiresAt) return null;
  const at = new Date(expiresAt);
  if (Number.isNaN(at.getTime())) return null;
  return at.toLocaleDateString("en-US", { month: "long", day: "numeric" });
}
