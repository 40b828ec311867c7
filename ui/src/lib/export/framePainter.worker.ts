// The frame painter: decoded frames copied out as RGBA, and output frames
// built on decoded frames' planes, beside the export worker, which
// composites and encodes meanwhile.

import { answerPaint, PAINTER_READY, type PaintRequest } from "./frameStream";
import { PlaneAnswers, type PlaneRequest } from "./planeFrames";

const planes = new PlaneAnswers();

self.onmessage = async (e: MessageEvent<PaintRequest | PlaneRequest>) => {
  const request = e.data;
  if ("kind" in request) {
    try {
      const frame = await planes.answer(request);
      self.postMessage({ id: request.id, frame }, { transfer: [frame] });
    } catch (error) {
      self.postMessage({ id: request.id, error: error instanceof Error ? error.message : String(error) });
    }
    return;
  }
  const { answer, transfer } = await answerPaint(request);
  self.postMessage(answer, { transfer });
};
self.postMessage(PAINTER_READY);
