// Probes an imported file through a detached media element.

export interface ProbedMedia {
  durationSeconds: number;
  width: number;
  height: number;
  hasAudio: boolean;
}

export const PROBE_FAILED = "import: could not read that media file";
export const PROBE_TIMED_OUT = "import: timed out reading media metadata";
const PROBE_TIMEOUT_MS = 15_000;

export function probeMedia(url: string, kind: "video" | "audio"): Promise<ProbedMedia> {
  return new Promise((resolve, reject) => {
    const el = document.createElement(kind);
    el.preload = "metadata";
    el.muted = true;
    let done = false;
    // Only the first outcome counts; the source is released in every case.
    const finish = (outcome: () => void) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      el.onloadedmetadata = null;
      el.onerror = null;
      el.removeAttribute("src");
      el.load();
      outcome();
    };
    const timer = setTimeout(() => finish(() => reject(new Error(PROBE_TIMED_OUT))), PROBE_TIMEOUT_MS);
    el.onloadedmetadata = () => {
      const d = el.duration;
      const video = el instanceof HTMLVideoElement ? el : null;
      const probed: ProbedMedia = {
        durationSeconds: Number.isFinite(d) && d > 0 ? d : 0,
        width: video?.videoWidth ?? 0,
        height: video?.videoHeight ?? 0,
        // Media elements do not report their tracks reliably.
        hasAudio: true,
      };
      finish(() => resolve(probed));
    };
    el.onerror = () => finish(() => reject(new Error(PROBE_FAILED)));
    el.src = url;
  });
}
