// Every text of the backup prompt and the Storage Sense dialog.

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

/** Sizes in these dialogs: GiB with one decimal. */
export const gbText = (bytes: number) => `${(bytes / 1024 ** 3).toFixed(1)} GB`;

export const backupHeading = (returning: boolean) =>
  returning ? "Back up clips from this PC?" : "Back up your clips?";

export function backupText(returning: boolean, atRisk: number): string {
  const clips = plural(atRisk, "clip", "clips");
  if (returning) {
    const those = atRisk > 0 ? ` the ${atRisk} ${clips} on this PC, then` : "";
    return `Backup is set per PC. Turn it on to copy${those} every new clip you save here to your cloud library.`;
  }
  if (atRisk > 0) {
    return `Automatic backup copies the ${atRisk} ${clips} already on this PC to the cloud, then every new one as you save it.`;
  }
  return "Automatic backup copies every clip you save to the cloud, in the background.";
}

export const AUTO_BACKUP = "Automatic backup";
export const AUTO_BACKUP_HINT = "Upload clips as soon as they're saved.";
export const WAIT_NOTE = "By default uploads wait until you're done playing, so they never compete with your game.";
export const WHILE_GAME = "Upload while a game is running";
export const WHILE_GAME_HINT = "Off waits until you close the game.";
export const WHILE_RECORDING = "Upload while recording";
export const WHILE_RECORDING_HINT = "Off pauses until recording stops.";
export const NOT_NOW = "Not now";
export const TURN_ON = "Turn on backup";
export const SAVE = "Save";
export const BACKUP_FOOTER = "You can change this any time in Settings, under Account.";

export const senseHeading = (used: number) => `Your clips are using ${gbText(used)}`;
export const senseText = (cap: number) =>
  `That's past the ${gbText(cap)} you set for this PC. Nothing is removed until you pick what happens.`;
export const FREE_UP = "Free up space";
export function freeUpText(n: number, bytes: number): string {
  const which = n === 1 ? "Remove your oldest clip" : `Remove your ${n} oldest clips`;
  return `${which} (${gbText(bytes)}). Starred clips are never touched, and you'll see the list first.`;
}
export const NOTHING_TO_REMOVE = "Nothing to remove: every clip on this PC is starred.";
export const MOVE_TO_CLOUD = "Move the oldest to the cloud";
export const MOVE_TO_CLOUD_TEXT = "Keep every clip. The oldest ones live in your cloud backup instead of on this PC.";
export const planCount = (n: number) => `${n} ${plural(n, "clip", "clips")}`;
export const frees = (bytes: number) => `frees ${gbText(bytes)}`;
export const NONE_BACKED_UP = "No clips are backed up yet.";
export const notBackedUpWarning = (n: number) =>
  `${n} of these ${plural(n, "isn't", "aren't")} backed up and will be deleted for good.`;
export const CLOUD_ONLY_LOSE = "Clips already in the cloud only lose their copy on this PC.";
export const SMALLER_COPY =
  "The cloud copy is a smaller ~8 Mbps version, not the original recording, and separate audio tracks may not be kept.";
export function queueNote(n: number): string {
  return n === 1
    ? "1 older clip isn't backed up yet. We'll queue it for backup and offer to free it next time."
    : `${n} older clips aren't backed up yet. We'll queue them for backup and offer to free them next time.`;
}
export const BACK = "Back";
export const removeClips = (n: number) => `Remove ${n} ${plural(n, "clip", "clips")}`;
export const FREE_LOCAL = "Free local copies";
export function freedToast(bytes: number, queued: number): string {
  if (queued > 0) {
    const clips = plural(queued, "clip", "clips");
    return `Freed ${gbText(bytes)}. Backing up ${queued} more ${clips}. We'll offer to free those next time.`;
  }
  return `Freed ${gbText(bytes)} on this PC.`;
}
