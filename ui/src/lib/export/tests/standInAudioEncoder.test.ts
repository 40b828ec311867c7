// @vitest-environment node
import { describe, expect, it } from "vitest";
import { StandInAudioEncoder, type EncodeAnswer } from "../standInAudioEncoder";

// Enough of AudioData for the encoder: planar channels of given values.
function audioData(timestamp: number, channels: number[][]): AudioData {
  return {
    timestamp,
    numberOfFrames: channels[0]!.length,
    numberOfChannels: channels.length,
    copyTo: (dest: Float32Array, o: { planeIndex: number }) => dest.set(channels[o.planeIndex]!),
    close: () => {},
  } as unknown as AudioData;
}
const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));

describe("stand-in AAC encoder", () => {
  it("sends the whole stream planar and stamps units from before 0 by the priming", async () => {
    const sent: { pcm: number[]; rate: number; channels: number }[] = [];
    const answer: EncodeAnswer = {
      config: b64([0x11, 0x90]),
      primingFrames: 1024,
      sampleRate: 48000,
      channels: 2,
      units: [0, 1, 2].map((k) => ({ data: b64([k]), timestampUs: 0, durationUs: 21333 })),
    };
    const out: { timestamp: number; data: number[]; description?: number[] }[] = [];
    const enc = new StandInAudioEncoder(
      (chunk, meta) => {
        const c = chunk as unknown as { timestamp: number; data: Uint8Array };
        const d = meta?.decoderConfig?.description as Uint8Array | undefined;
        out.push({ timestamp: c.timestamp, data: [...c.data], ...(d ? { description: [...d] } : {}) });
      },
      () => {},
      async (pcm, rate, channels) => {
        sent.push({ pcm: [...new Float32Array(pcm)], rate, channels });
        return answer;
      },
      (init) => init as unknown as EncodedAudioChunk,
    );
    enc.configure({ codec: "mp4a.40.2", sampleRate: 48000, numberOfChannels: 2 });
    enc.encode(audioData(0, [[1, 2], [5, 6]]));
    enc.encode(audioData(41_667, [[3], [7]]));
    await enc.flush();
    expect(sent).toEqual([{ pcm: [1, 2, 3, 5, 6, 7], rate: 48000, channels: 2 }]);
    expect(out).toEqual([
      { timestamp: -21_333, data: [0], description: [0x11, 0x90] },
      { timestamp: 0, data: [1] },
      { timestamp: 21_333, data: [2] },
    ]);
  });

  it("a refused encode reports and rejects with the command's text, never partial audio", async () => {
    const errors: string[] = [];
    const chunks: unknown[] = [];
    const enc = new StandInAudioEncoder(
      (c) => chunks.push(c),
      (e) => errors.push(e.message),
      async () => {
        throw new Error("audio encode: the channel count must be 1 to 8");
      },
    );
    enc.configure({ codec: "mp4a.40.2", sampleRate: 48000, numberOfChannels: 1 });
    enc.encode(audioData(0, [[0.5]]));
    await expect(enc.flush()).rejects.toThrow("audio encode: the channel count must be 1 to 8");
    expect(errors).toEqual(["audio encode: the channel count must be 1 to 8"]);
    expect(chunks).toEqual([]);
  });
});
