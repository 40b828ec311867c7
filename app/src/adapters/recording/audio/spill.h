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
#include <type_traits>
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

/// decode_spill_records, each record handed to `visit` in order instead; a
/// visitor that returns bool stops the walk by returning false. Returns where
/// the walk ended: past the last whole record it visited.
template <class Visit>
std::size_t for_each_spill_record(std::span<const std::uint8_t> bytes, Visit&& visit) {
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
           std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
  };
  std::size_t at = 0;
  // A length field and what it counts, if both lie inside `bytes`.
  auto take = [&](std::span<const std::uint8_t>& field) {
    if (bytes.size() - at < 4) {
      return false;
    }
    const std::size_t len = u32(at);
    at += 4;
    if (len > bytes.size() - at) {
      return false;
    }
    field = bytes.subspan(at, len);
    at += len;
    return true;
  };
  while (bytes.size() - at >= 10) {
    const std::size_t record_start = at;
    SpillRecord record;
    record.start_time =
        static_cast<std::int64_t>(std::uint64_t{u32(at)} | std::uint64_t{u32(at + 4)} << 32);
    record.gain_centibels = static_cast<std::int16_t>(bytes[at + 8] | bytes[at + 9] << 8);
    at += 10;
    std::span<const std::uint8_t> source, label;
    if (!take(source) || !take(label) || !take(record.pcm)) {
      return record_start;
    }
    record.source_id = {reinterpret_cast<const char*>(source.data()), source.size()};
    record.label = {reinterpret_cast<const char*>(label.data()), label.size()};
    // Headers lie a record apart, too far for the hardware to guess: ask for
    // one a few records ahead so the walk does not wait on memory for each.
    if (const std::size_t ahead = at + 8 * (at - record_start); ahead < bytes.size()) {
      __builtin_prefetch(bytes.data() + ahead);
    }
    if constexpr (std::is_same_v<decltype(visit(record)), bool>) {
      if (!visit(record)) {
        return at;
      }
    } else {
      visit(record);
    }
  }
  return at;
}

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
