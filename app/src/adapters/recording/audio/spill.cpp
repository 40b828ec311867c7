#include "app/src/adapters/recording/audio/spill.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/src/base/saturating.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::audio {
namespace {

constexpr std::string_view kSpillTarget = "torvex_desktop_lib::adapters::recording::audio";

std::string errno_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

template <class T>
void put_le(std::vector<std::uint8_t>& out, T value) {
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  std::uint8_t bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

struct CurrentChunk {
  AudioChunk chunk;
  bool in_file = false;
};

/// The open file of the current bucket. `committed` is the file length up to
/// the last whole record; the buffer holds whole records only, so a failed
/// write can always be cut back to a record boundary.
struct Writer {
  int fd = -1;
  std::uint64_t committed = 0;
  std::vector<std::uint8_t> buffer;
  /// Buffer offset where each buffered record ends, with its chunk's index.
  std::vector<std::pair<std::size_t, std::size_t>> pending;
};

bool write_all(int fd, std::span<const std::uint8_t> bytes, std::size_t& written, int& error) {
  written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = errno;
      return false;
    }
    if (n == 0) {
      error = EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::uint64_t> file_length(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

/// A read-only mapping of a file's first `length` bytes, unmapped with its last owner.
class FileMapping {
 public:
  static std::shared_ptr<const FileMapping> map(int fd, std::uint64_t length) {
    void* at = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) {
      return nullptr;
    }
    return std::make_shared<const FileMapping>(at, length);
  }
  FileMapping(void* at, std::uint64_t length) : at_(at), length_(length) {}
  ~FileMapping() { ::munmap(at_, length_); }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(at_), length_};
  }

 private:
  void* at_;
  std::uint64_t length_;
};

/// One shared text per distinct raw text. A window has a handful of sources,
/// so a list searched in order beats a tree on every record.
class TextPool {
 public:
  std::shared_ptr<const std::string> get(std::string_view raw) {
    for (const auto& [known, text] : texts_) {
      if (known == raw) {
        return text;
      }
    }
    auto text = std::make_shared<const std::string>(utf8_lossy(raw));
    texts_.emplace_back(std::string(raw), text);
    return text;
  }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> texts_;
};

}  // namespace

struct AudioSpill::State {
  std::optional<std::int64_t> current_bucket;
  std::vector<CurrentChunk> current;
  std::optional<Writer> writer;
  /// Length of whole records in the current bucket's file; none when the
  /// file could not be opened.
  std::optional<std::uint64_t> current_length;
  std::set<std::int64_t> buckets;
};

namespace {

/// Writes the buffer out. On failure the file is cut back to its last whole
/// record and the unwritten chunks stay readable from memory only; when the
/// cut fails too, writing to this bucket stops.
bool write_out(AudioSpill::State& state, int& error) {
  Writer& writer = *state.writer;
  if (writer.buffer.empty()) {
    return true;
  }
  std::size_t written = 0;
  bool ok = write_all(writer.fd, writer.buffer, written, error);
  std::size_t whole = 0;
  for (auto [end, index] : writer.pending) {
    if (end > written) {
      break;
    }
    state.current[index].in_file = true;
    whole = end;
  }
  writer.committed += whole;
  state.current_length = writer.committed;
  writer.buffer.clear();
  writer.pending.clear();
  if (!ok && written != whole &&
      ::ftruncate(writer.fd, static_cast<off_t>(writer.committed)) != 0) {
    ::close(writer.fd);
    state.writer.reset();
  }
  return ok;
}

void flush_locked(AudioSpill::State& state, std::string_view failure) {
  if (!state.writer) {
    return;
  }
  int error = 0;
  if (!write_out(state, error)) {
    if (failure == "append") {
      TORVEX_WARN(kSpillTarget, "failed to append audio slice record",
                  log::display("bucket", state.current_bucket.value_or(0)),
                  log::display("error", errno_text(error)));
    } else {
      TORVEX_WARN(kSpillTarget, "failed to flush audio slice writer",
                  log::display("error", errno_text(error)));
    }
  }
}

void close_writer(AudioSpill::State& state) {
  if (state.writer) {
    int error = 0;
    (void)write_out(state, error);
    if (state.writer) {
      ::close(state.writer->fd);
      state.writer.reset();
    }
  }
}

}  // namespace

std::int64_t spill_bucket(std::int64_t time) {
  std::int64_t q = time / kBucketTicks;
  return (time % kBucketTicks < 0) ? q - 1 : q;
}

std::string spill_file_name(std::int64_t bucket) { return fmt::format("audio_{}.pcmlog", bucket); }

std::vector<std::int64_t> collect_expired_audio_buckets(const std::set<std::int64_t>& buckets,
                                                        std::int64_t cutoff,
                                                        std::optional<std::int64_t> current) {
  std::vector<std::int64_t> out;
  for (std::int64_t k : buckets) {
    if (!(base::sat_mul(base::sat_add(k, 1), kBucketTicks) < cutoff) || current == k) {
      break;
    }
    out.push_back(k);
  }
  return out;
}

void append_spill_record(std::vector<std::uint8_t>& out, const AudioChunk& chunk) {
  put_le<std::int64_t>(out, chunk.start_time);
  put_le<std::int16_t>(out, chunk.gain_centibels);
  put_text(out, chunk.source());
  put_text(out, chunk.label ? std::string_view(*chunk.label) : std::string_view());
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(chunk.pcm.size()));
  out.insert(out.end(), chunk.pcm.begin(), chunk.pcm.end());
}

std::vector<SpillRecord> decode_spill_records(std::span<const std::uint8_t> bytes) {
  std::vector<SpillRecord> out;
  for_each_spill_record(bytes, [&](const SpillRecord& record) { out.push_back(record); });
  return out;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      lo = c == 0xE0 ? 0xA0 : 0x80;
      hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      lo = c == 0xF0 ? 0x90 : 0x80;
      hi = c == 0xF4 ? 0x8F : 0xBF;
    }
    // A maximal invalid prefix becomes one replacement character.
    std::size_t j = i + 1;
    bool ok = need > 0;
    for (std::size_t k = 0; ok && k < need; ++k, ++j) {
      unsigned char b = j < n ? s[j] : 0;
      unsigned char min = k == 0 ? lo : 0x80;
      unsigned char max = k == 0 ? hi : 0xBF;
      if (j >= n || b < min || b > max) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(text.substr(i, j - i));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i = j;
  }
  return out;
}

SpillSnapshot::SpillSnapshot(SpillSnapshot&& other) noexcept
    : files(std::exchange(other.files, {})), memory(std::move(other.memory)) {}

SpillSnapshot::~SpillSnapshot() {
  for (auto& file : files) {
    ::close(file.fd);
  }
}

AudioSpill::AudioSpill(std::filesystem::path dir)
    : dir_(std::move(dir)),
      state_(std::make_unique<base::PoisonLock<State>>("audio spill", State{})) {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  std::error_code error;
  std::filesystem::create_directories(dir_, error);
  if (error) {
    TORVEX_WARN(kSpillTarget, "failed to create audio spill dir; disk-mode audio may be lost",
                log::debug("dir", dir_.string()), log::display("error", error.message()));
  }
}

AudioSpill::~AudioSpill() {
  (void)state_->with([](State& state) { close_writer(state); });
}

void AudioSpill::poison_for_test() {
  (void)state_->with([](State&) { throw std::runtime_error("poison"); });
}

void AudioSpill::flush() {
  (void)state_->with([](State& state) { flush_locked(state, "flush"); });
}

void AudioSpill::push(const AudioChunk& chunk, std::int64_t end_time, std::int64_t cutoff) {
  auto guard = state_->lock();
  if (!guard) {
    return;
  }
  State& state = **guard;
  std::int64_t bucket = spill_bucket(end_time);
  if (state.current_bucket != bucket) {
    close_writer(state);
    state.current_bucket = bucket;
    state.current.clear();
    state.current_length.reset();
    auto path = dir_ / spill_file_name(bucket);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::optional<std::uint64_t> length = fd >= 0 ? file_length(fd) : std::nullopt;
    if (fd < 0 || !length) {
      int error = errno;
      if (fd >= 0) {
        ::close(fd);
      }
      TORVEX_WARN(kSpillTarget, "failed to open audio slice file; dropping chunk",
                  log::display("bucket", bucket), log::display("error", errno_text(error)));
    } else {
      Writer writer;
      writer.fd = fd;
      writer.committed = *length;
      writer.buffer.reserve(kSpillBufferBytes);
      state.writer = std::move(writer);
      state.current_length = *length;
    }
    state.buckets.insert(bucket);
  }
  state.current.push_back(CurrentChunk{chunk, false});
  if (state.writer) {
    Writer& writer = *state.writer;
    append_spill_record(writer.buffer, chunk);
    writer.pending.emplace_back(writer.buffer.size(), state.current.size() - 1);
    if (writer.buffer.size() >= kSpillBufferBytes) {
      flush_locked(state, "append");
    }
  }
  for (std::int64_t k :
       collect_expired_audio_buckets(state.buckets, cutoff, state.current_bucket)) {
    std::error_code ignored;
    std::filesystem::remove(dir_ / spill_file_name(k), ignored);
    state.buckets.erase(k);
  }
}

SpillSnapshot AudioSpill::snapshot(std::int64_t window_start, std::int64_t window_end) {
  SpillSnapshot snap;
  auto guard = state_->lock();
  if (!guard) {
    return snap;
  }
  State& state = **guard;
  flush_locked(state, "flush");
  std::int64_t first = spill_bucket(window_start);
  // A chunk that ends just past the window's bucket still overlaps it.
  std::int64_t last = base::sat_add(spill_bucket(window_end), 1);
  for (std::int64_t k : state.buckets) {
    if (k < first || k > last) {
      continue;
    }
    bool current = state.current_bucket == k;
    if (current && !state.current_length) {
      continue;
    }
    auto path = dir_ / spill_file_name(k);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::optional<std::uint64_t> length = fd >= 0 ? file_length(fd) : std::nullopt;
    if (!length) {
      int error = errno;
      if (fd >= 0) {
        ::close(fd);
      }
      TORVEX_WARN(kSpillTarget, "failed to read audio slice file", log::display("bucket", k),
                  log::display("error", errno_text(error)));
      continue;
    }
    if (current) {
      length = std::min(*length, *state.current_length);
    }
    snap.files.push_back({k, fd, *length});
  }
  for (const auto& entry : state.current) {
    if (!entry.in_file) {
      snap.memory.push_back(entry.chunk);
    }
  }
  return snap;
}

std::vector<AudioChunk> AudioSpill::read(SpillSnapshot snapshot, std::int64_t window_start,
                                         std::int64_t window_end) {
  // Each file is read in large sequential blocks for its records, and the
  // chunks view a mapping of it: a window can be hundreds of MB, and copying
  // it chunk by chunk costs several times the read. The mapping's pages are
  // only touched when the PCM is. The bytes up to the noted length never
  // change: writers only append, and a failed append is cut back no further
  // than the last whole record.
  constexpr std::size_t kBlock = 256 * 1024;
  std::uint64_t total = 0;
  for (const auto& file : snapshot.files) {
    total += file.length;
  }
  std::vector<AudioChunk> out;
  bool sized = false;
  TextPool texts;
  std::vector<std::uint8_t> block(kBlock);
  for (const auto& file : snapshot.files) {
    if (file.length == 0) {
      continue;
    }
    auto mapping = FileMapping::map(file.fd, file.length);
    if (!mapping) {
      TORVEX_WARN(kSpillTarget, "failed to read audio slice file",
                  log::display("bucket", file.bucket), log::display("error", errno_text(errno)));
      continue;
    }
    std::uint64_t block_at = 0;  // where block[0] lies in the file
    std::size_t filled = 0;
    auto visit = [&](const SpillRecord& record) {
      if (!sized) {
        // Records are mostly of one size, so the first gives the count:
        // the list is sized once for hundreds of thousands of chunks.
        const std::size_t size =
            22 + record.source_id.size() + record.label.size() + record.pcm.size();
        out.reserve(static_cast<std::size_t>(total / size) + snapshot.memory.size());
        sized = true;
      }
      std::int64_t end = base::sat_add(record.start_time, pcm_duration(record.pcm.size()));
      if (!overlaps_window(record.start_time, end, window_start, window_end)) {
        return;
      }
      const std::uint64_t pcm_at =
          block_at + static_cast<std::uint64_t>(record.pcm.data() - block.data());
      AudioChunk& chunk = out.emplace_back();
      chunk.pcm = PcmBytes(mapping, mapping->bytes().subspan(pcm_at, record.pcm.size()));
      chunk.source_id = texts.get(record.source_id);
      chunk.label = texts.get(record.label);
      chunk.start_time = record.start_time;
      chunk.gain_centibels = record.gain_centibels;
    };
    while (true) {
      const std::uint64_t want =
          std::min<std::uint64_t>(block.size() - filled, file.length - (block_at + filled));
      ssize_t n =
          ::pread(file.fd, block.data() + filled, want, static_cast<off_t>(block_at + filled));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 && want > 0) {
        TORVEX_WARN(kSpillTarget, "failed to read audio slice file",
                    log::display("bucket", file.bucket),
                    log::display("error", errno_text(n < 0 ? errno : EIO)));
        break;
      }
      filled += static_cast<std::size_t>(n);
      const std::size_t used = for_each_spill_record(std::span(block).first(filled), visit);
      if (block_at + filled == file.length) {
        break;  // a cut-short record at the end is not whole
      }
      if (used == 0 && filled == block.size()) {
        block.resize(block.size() * 2);  // a record larger than a block
      }
      std::memmove(block.data(), block.data() + used, filled - used);
      block_at += used;
      filled -= used;
    }
  }
  // The records were picked above; only the chunks from memory are left.
  retain_audio_chunks_in_window(snapshot.memory, window_start, window_end);
  for (auto& chunk : snapshot.memory) {
    out.push_back(std::move(chunk));
  }
  return out;
}

}  // namespace torvex::adapters::recording::audio
