/*
 * Turns captured chunks into continuous PCM for an encoder, either summed over sources or for one
 * source alone. The mix first snaps chunk times to the end of the same source's previous chunk,
 * sorts them and cuts them into batches at long pauses. A batch then loses its duplicates and is
 * summed in 32 bits, and samples move on to the output once no later chunk can change them. The
 * output cuts them into fixed blocks and fills the pauses between batches with silence. The
 * single-source path skips the summing: it pads gaps and trims overlaps chunk by chunk.
 */
#include "app/src/adapters/recording/audio/mixing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>

#include "app/src/adapters/recording/audio/chunk_store.h"
#include "app/src/adapters/recording/audio/duplicates.h"
#include "core/src/base/saturating.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::audio {
namespace {

constexpr std::string_view kMixingTarget = "torvex_desktop_lib::adapters::recording::audio";
constexpr std::int64_t kSnapTicks = 20'000;
constexpr std::int64_t kBatchGapTicks = 250'000;
// Dedupe compares an entry with the ones already kept, so its work grows with the square of the
// batch: 512 entries can need 130,816 comparisons. Larger batches are mixed without it.
constexpr std::size_t kFilterLimit = 512;

// Reads little-endian sample `i`; the caller must make sure that byte 2 * i + 1 exists.
std::int16_t sample_at(std::span<const std::uint8_t> pcm, std::size_t i) {
  return static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
}

void put_sample(std::vector<std::uint8_t>& out, std::int16_t s) {
  auto u = static_cast<std::uint16_t>(s);
  out.push_back(static_cast<std::uint8_t>(u));
  out.push_back(static_cast<std::uint8_t>(u >> 8));
}

float gained(std::int16_t sample, float factor) {
  return std::round(static_cast<float>(sample) * factor);
}

// Unlike apply_gain this keeps values beyond 16 bits, so that the mix is clamped only after the
// sources are summed.
std::int32_t gained_i32(std::int16_t sample, float factor) {
  float v = gained(sample, factor);
  if (std::isnan(v)) {
    return 0;
  }
  // The bounds are checked as floats because casting an out-of-range or NaN float to an integer is
  // undefined. 2147483647 has no exact float, hence the comparison with 2147483648.
  if (v >= 2147483648.0f) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (v < -2147483648.0f) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(v);
}

std::int16_t clamp16(std::int32_t v) {
  return static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
}

// Tests the samples after gain, so a chunk whose samples all round to 0 counts as silent: a sample
// of 4 at factor 0.1 becomes 0.4 and then 0.
bool audible(const AudioChunk& chunk) {
  if (chunk.gain_centibels == 0) {
    return std::any_of(chunk.pcm.begin(), chunk.pcm.end(), [](std::uint8_t b) { return b != 0; });
  }
  float f = gain_factor(chunk.gain_centibels);
  std::size_t n = chunk.pcm.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    if (apply_gain(sample_at(chunk.pcm, i), f) != 0) {
      return true;
    }
  }
  return chunk.pcm.size() % 2 == 1 && chunk.pcm.back() != 0;
}

// A chunk with the time used for mixing, which may differ from its own start_time after snapping.
// The chunk is borrowed from the caller's span.
struct Entry {
  const AudioChunk* chunk;
  std::int64_t time;
};

/// The mixed track as it grows: PCM not yet handed over, in whole seconds.
struct MixOutput {
  PcmEncoder* encoder = nullptr;
  std::vector<std::uint8_t> buffer;
  std::int64_t block_time = 0;
  bool has_data = false;
  bool failed = false;
  /// Frames emitted since the first block time.
  std::int64_t frames = 0;

  // Takes PCM of any length and hands on as many full blocks as the buffer then holds; the rest
  // waits for the next call or for the final partial block in mix_and_encode_chunks.
  void append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
      return;
    }
    has_data = true;
    frames += static_cast<std::int64_t>(bytes.size() / kBytesPerFrame);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    while (buffer.size() - at >= kMixBlockBytes) {
      // After the first failure the encoder gets no more calls, but blocks are still removed so
      // the buffer does not grow.
      if (!failed) {
        failed = !encoder->encode_pcm(std::span(buffer).subspan(at, kMixBlockBytes), block_time);
      }
      at += kMixBlockBytes;
      block_time = base::sat_add(block_time, kTicksPerSecond);
    }
    // Erasing once after the loop moves the remaining bytes a single time, however many blocks
    // went out.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  }

  /// Silence up to `time`, so a later batch keeps its place on the clock.
  void fill_to(std::int64_t time) {
    std::int64_t target = ticks_to_frames(base::sat_sub(time, origin));
    std::vector<std::uint8_t> zeros;
    while (frames < target) {
      // Long pauses are filled at most one block at a time, which bounds the memory: from frame
      // 10,000 to 120,000 that is 48,000, 48,000 and 14,000 frames.
      std::int64_t n = std::min<std::int64_t>(target - frames, kMixBlockBytes / kBytesPerFrame);
      zeros.assign(static_cast<std::size_t>(n) * kBytesPerFrame, 0);
      append(zeros);
    }
  }
  /// The time of the first emitted frame.
  std::int64_t origin = 0;
};

/// Sums of one batch's samples not yet final; the first belongs to `base`.
struct MixAccumulator {
  std::vector<std::int32_t> sums;
  // `base` and `length` count single samples from the batch start, two per frame, while MixOutput
  // counts frames.
  std::size_t base = 0;
  std::size_t length = 0;
  std::vector<std::uint8_t> scratch;
  MixOutput* output = nullptr;

  // Emits the samples before `target`, which must be final: no later chunk may start before it.
  // With base 0, length 1000, 600 sums and target 800, it writes 600 clamped sums and 200 zeros,
  // and base becomes 800.
  void flush(std::size_t target) {
    std::size_t t = std::min(length, target);
    if (t <= base) {
      return;
    }
    std::size_t m = std::min(sums.size(), t - base);
    scratch.clear();
    for (std::size_t i = 0; i < m; ++i) {
      put_sample(scratch, clamp16(sums[i]));
    }
    sums.erase(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(m));
    // The part of the range that no chunk has reached has no sums and goes out as silence, two
    // bytes a sample.
    scratch.resize(scratch.size() + 2 * (t - base - m), 0);
    output->append(scratch);
    base = t;
  }
};

// Keeps one entry of each duplicate match, normally the one seen first. The exceptions are a
// console copy, which replaces a communications one, and a microphone copy, which replaces a
// system one.
void dedupe(std::vector<Entry>& entries) {
  if (entries.size() > kFilterLimit) {
    return;
  }
  std::vector<Entry> kept;
  std::uint64_t duplicates = 0;
  for (const Entry& j : entries) {
    bool dropped = false;
    for (Entry& p : kept) {
      if (!is_duplicate_chunk(*p.chunk, p.time, *j.chunk, j.time)) {
        continue;
      }
      const std::string& js = j.chunk->source();
      const std::string& ps = p.chunk->source();
      if ((js == "system:console" && ps == "system:communications") ||
          (js == "microphone" && ps.starts_with("system:"))) {
        // Replacing in place can put a later time into an earlier slot, so the result need not be
        // in time order any more.
        p = j;
      }
      duplicates = base::sat_add(duplicates, std::uint64_t{1});
      dropped = true;
      break;
    }
    if (!dropped) {
      kept.push_back(j);
    }
  }
  if (duplicates > 0) {
    TORVEX_TRACE(kMixingTarget, "dropped duplicate capture audio chunks before mixing",
                 log::display("duplicate_capture_drops", duplicates),
                 log::display("total_queue_drops", total_queue_drops().load()));
  }
  entries = std::move(kept);
}

// Mixes one batch and appends it to `output`. Batches must come in time order, since the output
// can only grow forward.
void mix_source_chunks(std::vector<Entry> entries, MixOutput& output) {
  dedupe(entries);
  if (entries.empty()) {
    return;
  }
  // The minimum is searched for because dedupe may have changed the order; it also keeps the
  // offsets below from going negative.
  std::int64_t batch_start = entries.front().time;
  for (const Entry& e : entries) {
    batch_start = std::min(batch_start, e.time);
  }
  struct Placement {
    const AudioChunk* chunk;
    std::size_t offset;  // frames
  };
  std::vector<Placement> placements;
  std::size_t length = 0;
  for (const Entry& e : entries) {
    auto offset = static_cast<std::size_t>(ticks_to_frames(base::sat_sub(e.time, batch_start)));
    placements.push_back({e.chunk, offset});
    length = std::max(length, 2 * (offset + static_cast<std::size_t>(e.chunk->frames())));
  }
  // Until something has been emitted, the batch start sets the origin of the whole track. Later
  // batches are placed against that origin by silence.
  if (!output.has_data) {
    output.block_time = batch_start;
    output.origin = batch_start;
    output.frames = 0;
  } else {
    output.fill_to(batch_start);
  }
  // Flushing relies on ascending offsets: a chunk that came late with a smaller offset would need
  // samples already handed over.
  std::stable_sort(placements.begin(), placements.end(),
                   [](const Placement& a, const Placement& b) { return a.offset < b.offset; });
  MixAccumulator acc;
  acc.length = length;
  acc.output = &output;
  for (const Placement& p : placements) {
    std::size_t at = 2 * p.offset;
    acc.flush(at);
    std::size_t whole = p.chunk->pcm.size() / 2;
    // Bounds the samples by the batch length, so a chunk cannot write past what the final flush
    // emits.
    std::size_t n = at < length ? std::min(whole, length - at) : 0;
    if (n == 0) {
      continue;
    }
    std::size_t end = at + n;
    // Grows the sums only as far as this chunk reaches; new samples start at 0 and overlapped ones
    // keep what earlier chunks added.
    if (acc.sums.size() < end - acc.base) {
      acc.sums.resize(end - acc.base, 0);
    }
    float f = gain_factor(p.chunk->gain_centibels);
    for (std::size_t i = 0; i < n; ++i) {
      std::int32_t v = gained_i32(sample_at(p.chunk->pcm, i), f);
      std::int32_t& sum = acc.sums[at + i - acc.base];
      // Adding as unsigned makes an overflow wrap instead of being undefined. Sums stay unclamped
      // until flush, so 30000 + 10000 - 15000 gives 25000 rather than 17767.
      sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum) +
                                      static_cast<std::uint32_t>(v));
    }
  }
  // Emits the tail that was held back because another chunk could still have overlapped it.
  acc.flush(length);
}

}  // namespace

// For example 0 gives 1, 2000 gives 10 and -2000 gives 0.1.
float gain_factor(std::int16_t centibels) {
  return std::pow(10.0f, static_cast<float>(centibels) / 2000.0f);
}

std::int16_t apply_gain(std::int16_t sample, float factor) {
  float v = gained(sample, factor);
  if (std::isnan(v)) {
    return 0;
  }
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

// Zero gain returns the bytes unchanged without going through float.
std::vector<std::uint8_t> gained_pcm(std::span<const std::uint8_t> pcm, std::int16_t centibels) {
  std::vector<std::uint8_t> out(pcm.begin(), pcm.end());
  if (centibels == 0) {
    return out;
  }
  float f = gain_factor(centibels);
  for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
    auto s = static_cast<std::uint16_t>(apply_gain(sample_at(pcm, i / 2), f));
    out[i] = static_cast<std::uint8_t>(s);
    out[i + 1] = static_cast<std::uint8_t>(s >> 8);
  }
  return out;
}

// The groups point into `chunks`, which must outlive them. A group's label comes from its first
// chunk; labels on later chunks of that source are ignored.
std::vector<SourceGroup> group_sources_by_track_label(std::span<const AudioChunk> chunks) {
  std::vector<SourceGroup> groups;
  std::map<std::string, std::size_t, std::less<>> index;
  for (const AudioChunk& chunk : chunks) {
    auto it = index.find(chunk.source());
    if (it == index.end()) {
      it = index.emplace(chunk.source(), groups.size()).first;
      groups.push_back({chunk.source(), chunk.label ? *chunk.label : std::string(), {}});
    }
    groups[it->second].chunks.push_back(&chunk);
  }
  return groups;
}

void drop_silent_audio_tracks(std::vector<SourceGroup>& groups) {
  std::erase_if(groups, [](const SourceGroup& group) {
    return std::none_of(group.chunks.begin(), group.chunks.end(),
                        [](const AudioChunk* chunk) { return audible(*chunk); });
  });
}

// Works on a sorted copy of the pointers and stops at the first encoder failure.
bool encode_chunks_with_gain(const SourceGroup& group, PcmEncoder& encoder) {
  std::vector<const AudioChunk*> chunks = group.chunks;
  std::stable_sort(chunks.begin(), chunks.end(), [](const AudioChunk* a, const AudioChunk* b) {
    return a->start_time < b->start_time;
  });
  if (chunks.empty()) {
    return true;
  }
  const std::int64_t first = chunks.front()->start_time;
  std::int64_t written = 0;  // frames of the track so far
  std::vector<std::uint8_t> buffer;
  for (const AudioChunk* chunk : chunks) {
    std::int64_t at = ticks_to_frames(base::sat_sub(chunk->start_time, first));
    // Frames of this chunk that the track already covers. With 480 frames written, a 480-frame
    // chunk at frame 400 loses its first 80; one at frame 1000 after that gets 120 frames of
    // silence in front, as 880 are written.
    std::int64_t skip = std::max<std::int64_t>(written - at, 0);
    if (skip >= chunk->frames() && chunk->frames() > 0) {
      continue;  // wholly before what the track already holds
    }
    buffer.assign(
        static_cast<std::size_t>(std::max<std::int64_t>(at - written, 0)) * kBytesPerFrame, 0);
    auto body =
        gained_pcm(std::span(chunk->pcm).subspan(static_cast<std::size_t>(skip) * kBytesPerFrame),
                   chunk->gain_centibels);
    buffer.insert(buffer.end(), body.begin(), body.end());
    // The buffer begins where the track ended, with any silence included, so its time comes from
    // `written` and not from the chunk's own start.
    std::int64_t time = base::sat_add(first, frames_to_ticks(written));
    if (!encoder.encode_pcm(buffer, time)) {
      return false;
    }
    written += static_cast<std::int64_t>(buffer.size() / kBytesPerFrame);
  }
  return true;
}

// Returns true for no chunks without calling the encoder. The chunks of one source should arrive
// in time order, since snapping compares each with the one before it.
bool mix_and_encode_chunks(std::span<const AudioChunk> chunks, PcmEncoder& encoder) {
  if (chunks.empty()) {
    return true;
  }
  if (chunks.size() == 1) {
    auto pcm = gained_pcm(chunks[0].pcm, chunks[0].gain_centibels);
    return encoder.encode_pcm(pcm, chunks[0].start_time);
  }
  MixOutput output;
  output.encoder = &encoder;
  output.buffer.reserve(2 * kMixBlockBytes);
  std::vector<Entry> entries;
  entries.reserve(chunks.size());
  // Where the next chunk of each source should start if the source runs without a break.
  std::map<std::string, std::int64_t, std::less<>> expected;
  for (const AudioChunk& chunk : chunks) {
    Entry e{&chunk, chunk.start_time};
    auto it = expected.find(chunk.source());
    if (it != expected.end()) {
      std::int64_t d = e.time >= it->second ? base::sat_sub(e.time, it->second)
                                            : base::sat_sub(it->second, e.time);
      // Small timing jitter would leave tiny gaps or overlaps between adjacent chunks. With an
      // expected start of 100,000, a chunk at 115,000 moves to 100,000, while one at 125,000 keeps
      // its time.
      if (d <= kSnapTicks) {
        e.time = it->second;
      }
    }
    // Continues from the snapped time, so slow drift adds up until it exceeds the limit and the
    // chunk's own time is taken again.
    expected[chunk.source()] = base::sat_add(e.time, chunk.duration());
    entries.push_back(e);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.time < b.time; });
  std::vector<Entry> batch{entries.front()};
  std::int64_t batch_end = base::sat_add(entries.front().time, entries.front().chunk->duration());
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    std::int64_t end = base::sat_add(e.time, e.chunk->duration());
    // Measured from the latest end in the batch, not from the previous entry, because a long chunk
    // may outlast those after it. A gap of exactly 250,000 ticks stays in the batch.
    if (base::sat_sub(e.time, batch_end) > kBatchGapTicks) {
      mix_source_chunks(std::move(batch), output);
      batch = {e};
      batch_end = end;
    } else {
      batch.push_back(e);
      batch_end = std::max(batch_end, end);
    }
  }
  mix_source_chunks(std::move(batch), output);
  // Less than one block can remain here; it goes out as a short last block.
  if (!output.buffer.empty() && !output.failed) {
    output.failed = !encoder.encode_pcm(output.buffer, output.block_time);
  }
  return !output.failed;
}

}  // namespace torvex::adapters::recording::audio
