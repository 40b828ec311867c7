// Thumbnail frames of a video source for the timeline. Never rejects: a strip
// with missing frames is still useful.

export interface FilmstripFrame {
  /** Source time in seconds. */
  t: number;
  bitmap: ImageBitmap;
}

/** Times to sample: the middle of each of `count` equal parts, kept inside the element's duration. */
export function filmstripTimes(durationSec: number, count: number, elementDuration: number): number[] {
  const limit = Number.isFinite(elementDuration) ? Math.max(0, elementDuration - 0.05) : Infinity;
  return Array.from({ length: Math.max(0, count) }, (_, i) => Math.min((durationSec * (i + 0.5)) / count, limit));
}

function once(el: HTMLVideoElement, ok: string): Promise<boolean> {
  return new Promise((resolve) => {
    const settle = (v: boolean) => {
      el.removeEventListener(ok, onOk);
      el.removeEventListener("error", onErr);
      resolve(v);
    };
    const onOk = () => settle(true);
    const onErr = () => settle(false);
    el.addEventListener(ok, onOk);
    el.addEventListener("error", onErr);
  });
}

export async function sampleFrames(url: string, durationSec: number, count = 16, thumbW = 160): Promise<FilmstripFrame[]> {
  if (!url || !(durationSec > 0)) return [];
  const frames: FilmstripFrame[] = [];
  const video = document.createElement("video");
  video.preload = "auto";
  video.muted = true;
  video.crossOrigin = "anonymous";
  try {
    const loaded = once(video, "loadedmetadata");
    video.src = url;
    if (!(await loaded)) return frames;
    const vw = video.videoWidth || 160;
    const vh = video.videoHeight || 90;
    const thumbH = Math.max(1, Math.round((thumbW * vh) / vw));
    const canvas = document.createElement("canvas");
    canvas.width = thumbW;
    canvas.height = thumbH;
    const g = canvas.getContext("2d");
    if (!g) return frames;
    for (const t of filmstripTimes(durationSec, count, video.duration)) {
      try {
        const seeked = once(video, "seeked");
        video.currentTime = t;
        if (!(await seeked)) continue;
        g.drawImage(video, 0, 0, thumbW, thumbH);
        frames.push({ t, bitmap: await createImageBitmap(canvas) });
      } catch {
        // A frame that fails to seek or decode is skipped.
      }
    }
    return frames;
  } catch {
    return frames;
  } finally {
    video.removeAttribute("src");
    video.load();
  }
}
