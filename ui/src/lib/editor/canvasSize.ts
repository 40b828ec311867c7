// The timeline's small canvases draw at the size they are shown at.

/** Calls `onSize` with the canvas's shown size times `scale` now and on every change; answers the stop. */
export function watchCanvasSize(canvas: HTMLCanvasElement, scale: number, onSize: (width: number, height: number) => void): () => void {
  const observer = new ResizeObserver(() => onSize(Math.round(canvas.clientWidth * scale), Math.round(canvas.clientHeight * scale)));
  observer.observe(canvas);
  return () => observer.disconnect();
}

/** A cleared 2D context at that size, or null when there is nothing to draw on. */
export function clearedContext(canvas: HTMLCanvasElement | undefined, width: number, height: number): CanvasRenderingContext2D | null {
  if (!canvas || width <= 0 || height <= 0) return null;
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext("2d");
  g?.clearRect(0, 0, width, height);
  return g;
}
