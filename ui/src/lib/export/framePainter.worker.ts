// The frame painter: decoded frames copied out as RGBA beside the export
// worker, which composites and encodes meanwhile.

import { answerPaint, PAINTER_READY, type PaintRequest } from "./frameStream";

self.onmessage = async (e: MessageEvent<PaintRequest>) => {
  const { answer, transfer } = await answerPaint(e.data);
  self.postMessage(answer, { transfer });
};
self.postMessage(PAINTER_READY);
