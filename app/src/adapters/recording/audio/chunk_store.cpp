/*
 * Buffers captured PCM chunks and hands back those that overlap a time window. A push attaches
 * shared source texts to the chunk, works out the retention cutoff, and then either passes the
 * chunk to the spill or appends it to the FIFO and prunes the front. Reads and totals take the
 * same chunk lock, so they never see a half-done push. When that lock can't be had, a push drops
 * its chunk and a read returns nothing.
 */
#include "app/src/adapters/recording/audio/chunk_store.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/src/base/saturating.h"
#include "core/src/recording/pending_clip_window.h"

namespace torvex::adapters::recording::audio {
namespace {

constexpr std::int64_t kMaxRetentionTicks = 9'000'000'000;
constexpr std::int64_t kRetentionMarginTicks = 50'000'000;
constexpr std::int64_t kChunkSlotTicks = 100'000;

// Returns the shared copy of a text, adding it on first sight, so that chunks of one source point
// to the same string. Entries are never removed and the search is linear, which suits a short list
// of ids and labels.
std::shared_ptr<const std::string> intern(std::vector<std::shared_ptr<const std::string>>& texts,
                                          std::string_view text) {
  for (const auto& known : texts) {
    if (*known == text) {
      return known;
    }
  }
  texts.push_back(std::make_shared<const std::string>(text));
  return texts.back();
}

}  // namespace

std::atomic<std::uint64_t>& total_queue_drops() {
  static std::atomic<std::uint64_t> drops{0};
  return drops;
}

std::uint32_t audio_retention_seconds(std::uint32_t buffer_seconds, std::uint32_t segment_seconds,
                                      bool disk_mode) {
  std::uint32_t s = std::clamp<std::uint32_t>(segment_seconds, 1, 10);
  // Only a length of 1 changes here: a 30 s buffer with 1 s segments in disk mode gives max(30, 2)
  // + 2 = 32 s.
  if (disk_mode && s < 3) {
    s = std::max<std::uint32_t>(s, 2);
  }
  return base::sat_add(std::max(buffer_seconds, s), s);
}

std::int64_t retention_ticks_for(std::uint32_t retention_seconds) {
  std::int64_t ticks =
      std::min(base::sat_mul(static_cast<std::int64_t>(retention_seconds), kTicksPerSecond),
               kMaxRetentionTicks);
  return ticks + kRetentionMarginTicks;
}

// For example, 32 s of retention is 370,000,000 ticks with the margin, so 3,700 slots; two streams
// give 14,800, which is raised to 65,536. The upper limit equals eight streams at the longest
// retention, 16 * 90,500.
std::size_t max_chunks_for(std::int64_t retention_ticks, std::size_t streams) {
  std::uint64_t slots = static_cast<std::uint64_t>(
      (std::max<std::int64_t>(retention_ticks, 0) + kChunkSlotTicks - 1) / kChunkSlotTicks);
  std::uint64_t count =
      base::sat_mul(base::sat_mul(std::uint64_t{2},
                                  static_cast<std::uint64_t>(std::max<std::size_t>(streams, 1))),
                    slots);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(count, 65'536, 1'448'000));
}

// max_chunks_ is computed from retention_ticks_, so that member must stay declared before it.
AudioChunkStore::AudioChunkStore(std::uint32_t retention_seconds, std::size_t streams,
                                 std::optional<std::filesystem::path> spill_dir)
    : retention_ticks_(retention_ticks_for(retention_seconds)),
      max_chunks_(max_chunks_for(retention_ticks_, streams)),
      chunks_("audio chunk", Chunks{{}, std::numeric_limits<std::int64_t>::min()}),
      texts_("audio text list", Texts{}) {
  if (spill_dir) {
    spill_ = std::make_unique<AudioSpill>(std::move(*spill_dir));
  }
}

void AudioChunkStore::poison_chunk_lock_for_test() {
  (void)chunks_.with([](Chunks&) { throw std::runtime_error("poison"); });
}

void AudioChunkStore::poison_text_list_for_test() {
  (void)texts_.with([](Texts&) { throw std::runtime_error("poison"); });
}

bool AudioChunkStore::push(std::vector<std::uint8_t> pcm, std::int64_t start_time,
                           std::int16_t gain_centibels, std::string_view source_id,
                           std::string_view label) {
  // Empty audio returns before it can move latest_end.
  if (pcm.empty()) {
    return false;
  }
  auto guard = chunks_.lock();
  if (!guard) {
    return false;
  }
  AudioChunk chunk;
  chunk.pcm = std::move(pcm);
  chunk.start_time = start_time;
  chunk.gain_centibels = gain_centibels;
  // If the text list can't be locked, the chunk gets its own copies of the texts, so the audio is
  // still kept.
  if (auto texts = texts_.lock()) {
    chunk.source_id = intern(**texts, source_id);
    chunk.label = intern(**texts, label);
  } else {
    chunk.source_id = std::make_shared<const std::string>(source_id);
    chunk.label = std::make_shared<const std::string>(label);
  }
  Chunks& state = **guard;
  std::int64_t end = chunk.end_time();
  // latest_end never goes down, so a chunk that arrives late can't pull the cutoff back.
  state.latest_end = std::max(state.latest_end, end);
  std::int64_t cutoff = base::sat_sub(state.latest_end, retention_ticks_);
  std::int64_t pending = ::torvex::recording::pending_clip_window_start().load();
  // A pending clip window can only lower the cutoff, which keeps its audio beyond the normal
  // retention.
  if (pending != ::torvex::recording::kNoPendingClipWindow && pending < cutoff) {
    cutoff = pending;
  }
  if (spill_) {
    spill_->push(chunk, end, cutoff);
    return false;
  }
  state.fifo.push_back(std::move(chunk));
  std::uint64_t removed = 0;
  // Only the front is tested, so an old chunk queued behind a newer one stays until it gets there.
  // A chunk that ends exactly at the cutoff is kept.
  while (!state.fifo.empty() && state.fifo.front().end_time() < cutoff) {
    state.fifo.pop_front();
    ++removed;
  }
  // The count limit applies even to chunks that a pending clip window protects from the time
  // limit.
  while (state.fifo.size() > max_chunks_) {
    state.fifo.pop_front();
    ++removed;
  }
  total_queue_drops().fetch_add(removed);
  return removed > 0;
}

std::vector<AudioChunk> AudioChunkStore::read_window(std::int64_t window_start,
                                                     std::int64_t window_end) {
  std::optional<SpillSnapshot> snapshot;
  {
    auto guard = chunks_.lock();
    if (!guard) {
      return {};
    }
    if (!spill_) {
      std::vector<AudioChunk> out;
      for (const auto& chunk : (*guard)->fifo) {
        if (overlaps_window(chunk.start_time, chunk.end_time(), window_start, window_end)) {
          out.push_back(chunk);
        }
      }
      return out;
    }
    // Only the snapshot is taken under the lock; the read follows after its release, so capture
    // threads can go on pushing meanwhile.
    snapshot.emplace(spill_->snapshot(window_start, window_end));
  }
  if (read_hook_) {
    read_hook_();
  }
  return AudioSpill::read(std::move(*snapshot), window_start, window_end);
}

std::pair<std::size_t, std::uint64_t> AudioChunkStore::totals() {
  auto guard = chunks_.lock();
  if (!guard) {
    return {0, 0};
  }
  std::uint64_t bytes = 0;
  for (const auto& chunk : (*guard)->fifo) {
    bytes += chunk.pcm.size();
  }
  return {(*guard)->fifo.size(), bytes};
}

bool push_audio_chunk(AudioChunkStore& store, std::vector<std::uint8_t> pcm,
                      std::int64_t start_time, std::int16_t gain_centibels,
                      std::string_view source_id, std::string_view label) {
  return store.push(std::move(pcm), start_time, gain_centibels, source_id, label);
}

std::vector<AudioChunk> read_spilled_audio_window(AudioChunkStore& store, std::int64_t window_start,
                                                  std::int64_t window_end) {
  return store.read_window(window_start, window_end);
}

std::pair<std::size_t, std::uint64_t> buffered_audio_totals(AudioChunkStore& store) {
  return store.totals();
}

}  // namespace torvex::adapters::recording::audio
