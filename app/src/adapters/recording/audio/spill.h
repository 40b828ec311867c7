#pragma once
// Disk mode's audio: chunks appended as records to one file per 4 s bucket
// of recorder time ("audio_<bucket>.pcmlog"), read back for a clip window.
// Record layout (little-endian): start i64, gain i16, id length u32, id,
// label length u32, label, PCM length u32, PCM.
//
// Used only through AudioChunkStore, under its chunk lock; the spill lock
// is taken after it. A window read only snapshots under the locks (flush,
// open descriptors, note lengths, copy what is only in memory) and decodes
// without them, so capture threads never wait for a large read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/audio/audio_chunk.h"
#include "core/src/base/poison_lock.h"

namespace torvex::adapters::recording::audio {

inline constexpr std::int64_t kBucketTicks = 40'000'000;
inline constexpr std::size_t kSpillBufferBytes = 8192;

/// floor(time / 4 s), toward minus infinity.
std::int64_t spill_bucket(std::int64_t time);
/// "audio_<bucket>.pcmlog".
std::string spill_file_name(std::int64_t bucket);

/// Buckets from the smallest up while (k + 1) * 4 s < cutoff and k is not
/// the current one; stops at the first that fails.
std::vector<std::int64_t> collect_expired_audio_buckets(const std::set<std::int64_t>& buckets,
                                                        std::int64_t cutoff,
                                                        std::optional<std::int64_t> current);

/// Appends the record of `chunk` to `out`.
void append_spill_record(std::vector<std::uint8_t>& out, const AudioChunk& chunk);

struct SpillRecord {
  std::int64_t start_time = 0;
  std::int16_t gain_centibels = 0;
  std::string_view source_id;
  std::string_view label;
  std::span<const std::uint8_t> pcm;
};
/// Whole records from offset 0; the first record that does not fit ends the
/// list. Views point into `bytes`.
std::vector<SpillRecord> decode_spill_records(std::span<const std::uint8_t> bytes);

/// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

/// What a window read took under the locks.
struct SpillSnapshot {
  struct File {
    std::int64_t bucket = 0;
    int fd = -1;
    std::uint64_t length = 0;
  };
  std::vector<File> files;
  /// Chunks of the current bucket whose records are not in its file.
  std::vector<AudioChunk> memory;

  SpillSnapshot() = default;
  SpillSnapshot(SpillSnapshot&&) noexcept;
  SpillSnapshot& operator=(SpillSnapshot&&) = delete;
  ~SpillSnapshot();
};

class AudioSpill {
 public:
  /// Spill set-up: empties and re-creates `dir` (a warning when creating fails).
  explicit AudioSpill(std::filesystem::path dir);
  /// Writes out the buffer (errors ignored) and closes the file.
  ~AudioSpill();
  AudioSpill(const AudioSpill&) = delete;
  AudioSpill& operator=(const AudioSpill&) = delete;

  void push(const AudioChunk& chunk, std::int64_t end_time, std::int64_t cutoff);
  /// Takes what a read of [window_start, window_end) needs; cheap.
  SpillSnapshot snapshot(std::int64_t window_start, std::int64_t window_end);
  /// Reads and decodes a snapshot; takes no lock.
  static std::vector<AudioChunk> read(SpillSnapshot snapshot, std::int64_t window_start,
                                      std::int64_t window_end);
  /// Writes out the buffer; a failure is logged.
  void flush();

  const std::filesystem::path& dir() const { return dir_; }
  void poison_for_test();

  struct State;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<base::PoisonLock<State>> state_;
};

}  // namespace torvex::adapters::recording::audio
