// Texts of the Video quality section.

export const VIDEO_TEXT = {
  title: "Video quality",
  description: "How sharp your clips look, how far back they reach, and what that costs your PC.",
  quality: "Quality",
  qualityHelp: "Pick a preset. It sets resolution and frame rate with Auto target bitrate. Fine-tune any of them below.",
  custom: "Custom",
  customNote: "Custom: your resolution, frame rate or bitrate below no longer match a preset. Pick one to start over.",
  autoTarget: "Auto target",
  clipLength: "Clip length",
  clipLengthHelp: "How far back a clip reaches when you press your clip key.",
  exactOnStop: "Need an exact length?",
  exactOffStop: "Exact length:",
  exactRange: "15 seconds to 15 minutes",
  minutes: "min",
  seconds: "s",
  eachClip: "Each clip",
  anHour: "An hour of clips",
  memoryRam: "Memory while recording",
  memoryDisk: "Memory (replay on disk)",
  performance: "Game performance",
  nothingWritten: "Nothing is written to disk while you play; a file is saved only when you clip.",
  picture: "Picture",
  resolution: "Resolution",
  resolutionHelp: "Torvexd records your game window and scales it to this size.",
  evenNote: "Rounded to even numbers",
  width: "Width",
  height: "Height",
  frameRate: "Frame rate",
  fpsHigh: "Smoother slow-motion, bigger files. Most phones and Discord play back at 60.",
  fpsNormal: "60 fps is smooth everywhere clips get shared.",
  more: "More video options",
  moreSummary: "Bitrate, encoder, video format, replay memory, capture and HDR",
  autoBitrate: "Automatic bitrate",
  autoBitrateOff: "Fixed: stays the same when you change resolution or frame rate.",
  bitrate: "Bitrate",
  bitrateNote: "Higher keeps more detail in fast motion and grows every clip. See the estimate under Quality.",
  encoder: "Encoder",
  encoderGpu: "Records on your graphics card's video engine. Fastest, lowest impact.",
  encoderCompat: "Uses Windows' safer media path. Try it if recording glitches in one game or after a driver update.",
  format: "Video format",
  buffer: "Where the replay is kept",
  bufferDisk: "On disk: uses little memory and writes to your drive constantly while recording.",
  capture: "Fullscreen capture",
  captureHelp:
    "Screen duplication records fullscreen games without the yellow border Windows 10 draws. It skips the mouse cursor and falls back to window capture when it can't be used.",
  hdr: "HDR",
  hdrHelp: "Keep HDR colors when your monitor and game use HDR. Clips may look washed out on screens without HDR.",
  av1Reason: "Not available for sharing yet",
  hevcReason: "Your graphics card can't record this format",
} as const;

export const FORMAT_HELP: Record<string, string> = {
  Auto: "Torvexd picks the safest format your PC supports.",
  "H.264": "Plays on every phone, browser and Discord.",
  HEVC: "Smaller files at the same quality. Some older phones and browsers can't play it.",
  AV1: "Smallest files on the newest graphics cards.",
};

export function autoBitrateText(mbps: number): string {
  return `Torvexd picks ${mbps} Mbps from your resolution and frame rate.`;
}

export function memoryModeText(memory: string): string {
  return `In memory: about ${memory} while recording, no disk activity.`;
}

export const RESTART_TEXT = {
  title: "Recording is still using your old settings",
  body: "Restarting clears the replay you've built up so far",
  saving: ". Saving your changes first",
  button: "Restart recording",
  busy: "Restarting…",
  done: "Recording restarted with your new settings.",
  failed: "Couldn't restart recording with the new settings.",
} as const;
