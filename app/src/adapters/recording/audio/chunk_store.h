#pragma once
// The audio of one recording session between capture and clip save: a
// memory FIFO pruned by time and count, or (disk mode) spill files of 4 s
// buckets. Shared by every capture thread of the session and the save path.
// Lock order: chunk lock, then the shared text list, then the spill lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/adapters/recording/audio/audio_chunk.h"
#include "app/src/adapters/recording/audio/spill.h"
#include "core/src/base/poison_lock.h"

namespace torvex::adapters::recording::audio {

/// Chunks evicted from any memory FIFO since the process started.
std::atomic<std::uint64_t>& total_queue_drops();

/// R = max(buffer, s) + s seconds (saturating), s the segment length clamped
/// to 1..10 and in disk mode raised to 2.
std::uint32_t audio_retention_seconds(std::uint32_t buffer_seconds, std::uint32_t segment_seconds,
                                      bool disk_mode);
/// min(R s, 900 s) + 5 s, in ticks.
std::int64_t retention_ticks_for(std::uint32_t retention_seconds);
/// clamp(2 * streams * ceil(retention / 10 ms), 65,536, 1,448,000); streams >= 1.
std::size_t max_chunks_for(std::int64_t retention_ticks, std::size_t streams);

class AudioChunkStore {
 public:
  /// `streams` counts every system-loopback source twice. With `spill_dir`
  /// the store works in disk mode.
  AudioChunkStore(std::uint32_t retention_seconds, std::size_t streams,
                  std::optional<std::filesystem::path> spill_dir = std::nullopt);
  AudioChunkStore(const AudioChunkStore&) = delete;
  AudioChunkStore& operator=(const AudioChunkStore&) = delete;

  /// Takes the chunk; true when an older chunk left the memory FIFO.
  bool push(std::vector<std::uint8_t> pcm, std::int64_t start_time, std::int16_t gain_centibels,
            std::string_view source_id, std::string_view label);
  /// Copies of every buffered chunk overlapping [window_start, window_end).
  std::vector<AudioChunk> read_window(std::int64_t window_start, std::int64_t window_end);
  /// (chunks, PCM bytes) of the memory FIFO; (0, 0) in disk mode.
  std::pair<std::size_t, std::uint64_t> totals();

  std::int64_t retention_ticks() const { return retention_ticks_; }
  std::size_t max_chunks() const { return max_chunks_; }
  bool disk_mode() const { return spill_ != nullptr; }

  /// Called by a disk-mode read after its snapshot, with no lock held.
  void set_read_hook_for_test(std::function<void()> hook) { read_hook_ = std::move(hook); }
  void poison_chunk_lock_for_test();
  void poison_text_list_for_test();

 private:
  struct Chunks {
    std::deque<AudioChunk> fifo;
    std::int64_t latest_end;
  };
  using Texts = std::vector<std::shared_ptr<const std::string>>;

  std::int64_t retention_ticks_;
  std::size_t max_chunks_;
  base::PoisonLock<Chunks> chunks_;
  base::PoisonLock<Texts> texts_;
  std::unique_ptr<AudioSpill> spill_;
  std::function<void()> read_hook_;
};

bool push_audio_chunk(AudioChunkStore& store, std::vector<std::uint8_t> pcm,
                      std::int64_t start_time, std::int16_t gain_centibels,
                      std::string_view source_id, std::string_view label);
std::vector<AudioChunk> read_spilled_audio_window(AudioChunkStore& store, std::int64_t window_start,
                                                  std::int64_t window_end);
std::pair<std::size_t, std::uint64_t> buffered_audio_totals(AudioChunkStore& store);

}  // namespace torvex::adapters::recording::audio
