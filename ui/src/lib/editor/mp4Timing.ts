// Moves demuxed sample times onto a track's presentation timeline. The demuxer
// reports media times; players present through the track's edit list, so every
// consumer that schedules samples itself shifts them by the same offset.
//
// The boxes are read here rather than taken from the demuxer, whose packet
// times may already include the edit: the offset must be applied exactly once.

export interface EditListEntry {
  /** Movie-timescale ticks. */
  segmentDuration: number;
  /** Track-timescale ticks; -1 marks an empty edit. */
  mediaTime: number;
}

export interface TrackTiming {
  trackId: number;
  /** Media timescale of the track (mdhd); 0 when the box is missing. */
  timescale: number;
  edits: EditListEntry[];
}

export interface Mp4Timing {
  /** Movie header timescale (mvhd); 0 when missing. */
  movieTimescale: number;
  tracks: TrackTiming[];
}

export interface TimedSample {
  cts: number;
  dts: number;
}

/** Thrown for a file whose boxes cannot be read; the text names the fault. */
export class Mp4BoxError extends Error {}

interface Box {
  type: string;
  start: number; // payload start
  end: number;
}

// A truncated box throws, except at the top level, where a file still being
// written may end mid-"mdat": the walk stops there unless it is the "moov".
function childBoxes(view: DataView, start: number, end: number, topLevel = false): Box[] {
  const boxes: Box[] = [];
  let at = start;
  while (at + 8 <= end) {
    let size = view.getUint32(at);
    const type = String.fromCharCode(view.getUint8(at + 4), view.getUint8(at + 5), view.getUint8(at + 6), view.getUint8(at + 7));
    let header = 8;
    if (size === 1 && at + 16 <= end) {
      size = Number(view.getBigUint64(at + 8));
      header = 16;
    } else if (size === 0) {
      size = end - at;
    }
    if (size < header || at + size > end) {
      if (topLevel && type !== "moov") break;
      throw new Mp4BoxError(`truncated "${type}" box`);
    }
    boxes.push({ type, start: at + header, end: at + size });
    at += size;
  }
  return boxes;
}

function find(view: DataView, parent: Box, type: string): Box | undefined {
  return childBoxes(view, parent.start, parent.end).find((b) => b.type === type);
}

function need(box: Box, bytes: number): void {
  if (box.end - box.start < bytes) throw new Mp4BoxError(`truncated "${box.type}" box`);
}

// mvhd, mdhd and tkhd open alike: version, flags, then two times (32 or 64
// bit each) and the field wanted (the timescale, or tkhd's track id).
function fieldAfterTimes(view: DataView, box: Box): number {
  need(box, 4);
  const version = view.getUint8(box.start);
  const at = box.start + 4 + (version === 1 ? 16 : 8);
  need(box, at + 4 - box.start);
  return view.getUint32(at);
}

function editList(view: DataView, box: Box): EditListEntry[] {
  need(box, 8);
  const version = view.getUint8(box.start);
  const count = view.getUint32(box.start + 4);
  const entrySize = version === 1 ? 20 : 12;
  if (count > (box.end - box.start - 8) / entrySize) throw new Mp4BoxError('truncated "elst" box');
  const edits: EditListEntry[] = [];
  let at = box.start + 8;
  for (let i = 0; i < count; i++, at += entrySize) {
    if (version === 1) {
      edits.push({ segmentDuration: Number(view.getBigUint64(at)), mediaTime: Number(view.getBigInt64(at + 8)) });
    } else {
      edits.push({ segmentDuration: view.getUint32(at), mediaTime: view.getInt32(at + 4) });
    }
  }
  return edits;
}

/** Reads the movie timescale and each track's timescale and edit list. */
export function readMp4Timing(bytes: Uint8Array | ArrayBuffer): Mp4Timing {
  const u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const view = new DataView(u8.buffer, u8.byteOffset, u8.byteLength);
  const top = childBoxes(view, 0, u8.byteLength, true);
  const moov = top.find((b) => b.type === "moov");
  if (!moov) throw new Mp4BoxError('no "moov" box');
  const mvhd = find(view, moov, "mvhd");
  const timing: Mp4Timing = { movieTimescale: mvhd ? fieldAfterTimes(view, mvhd) : 0, tracks: [] };
  for (const trak of childBoxes(view, moov.start, moov.end).filter((b) => b.type === "trak")) {
    const tkhd = find(view, trak, "tkhd");
    const mdia = find(view, trak, "mdia");
    const mdhd = mdia ? find(view, mdia, "mdhd") : undefined;
    const edts = find(view, trak, "edts");
    const elst = edts ? find(view, edts, "elst") : undefined;
    timing.tracks.push({
      trackId: tkhd ? fieldAfterTimes(view, tkhd) : 0,
      timescale: mdhd ? fieldAfterTimes(view, mdhd) : 0,
      edits: elst ? editList(view, elst) : [],
    });
  }
  return timing;
}

/** Ticks of the track timescale to add to a sample's media time. */
export function offsetFromEdits(edits: readonly EditListEntry[], trackTimescale: number, movieTimescale: number): number {
  const movieTs = movieTimescale > 0 ? movieTimescale : trackTimescale;
  let empty = 0;
  for (const e of edits) {
    if (e.mediaTime === -1) {
      empty += e.segmentDuration;
      continue;
    }
    // A zero timescale cannot scale the empty sum; the media time still counts.
    const lead = movieTs > 0 ? Math.round((empty * trackTimescale) / movieTs) : 0;
    return lead - e.mediaTime;
  }
  return 0;
}

export function presentationOffsetTicks(file: Mp4Timing, trackId: number): number {
  const track = file.tracks.find((t) => t.trackId === trackId);
  if (!track) return 0;
  return offsetFromEdits(track.edits, track.timescale, file.movieTimescale);
}

/** Shifts the samples' times in place; samples before the edit go negative. */
export function applyEditList<S extends TimedSample>(file: Mp4Timing, trackId: number, samples: S[]): S[] {
  const offset = presentationOffsetTicks(file, trackId);
  if (offset !== 0) {
    for (const s of samples) {
      s.cts += offset;
      s.dts += offset;
    }
  }
  return samples;
}
