#pragma once
// Shared pieces of the muxer tests: a temporary home, fixtures made with
// ffmpeg at run time, a box walker, a sink that counts instead of storing,
// and ffprobe readers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/audio/aac_packet.h"
#include "app/src/adapters/recording/clip_selection.h"
#include "app/src/adapters/recording/muxer/mux_error.h"
#include "app/src/adapters/recording/muxer/output_sink.h"
#include "tests/support/run_command.h"

namespace torvex::adapters::recording::muxer::test {

/// A temporary folder; HOME and XDG_* point into it while it lives.
class TempHome {
 public:
  /// `in_memory`: under /dev/shm when it exists, for tests that write and
  /// flush hundreds of MiB (a flush to tmpfs costs nothing).
  explicit TempHome(bool in_memory = false);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(std::string_view name) const { return root_ / name; }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

using test_support::CommandResult;
using test_support::run_command;
using test_support::shell_quote;

Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::string sha256_of_file(const std::filesystem::path& path);
Bytes hex_bytes(std::string_view hex);
std::string hex_of(std::span<const std::uint8_t> bytes);

// Fixtures, made once per test process in a private folder.
/// Annex-B H.264 from x264 (320x240, 30 fps, no B-frames, an IDR with its
/// SPS/PPS every `keyint` frames).
const Bytes& x264_stream(int frames, int keyint, bool lossless = false);
/// Annex-B HEVC from x265 with parameter sets at every IDR; `params` adds
/// x265 options (colour signalling).
const Bytes& x265_stream(int frames, int keyint, std::string_view params);
/// Raw AAC LC frames (48 kHz stereo, ADTS headers removed).
const std::vector<Bytes>& aac_frames(int count);
/// The raw frames of an ADTS stream, headers removed.
std::vector<Bytes> adts_frames(std::span<const std::uint8_t> adts);
/// Cuts a stream before every parameter-set group that opens a keyframe.
std::vector<Bytes> split_at_keyframes(const Bytes& stream, bool hevc);

/// 100-ns duration of one 1024-sample AAC frame at 48 kHz.
inline constexpr std::int64_t kAacFrameTicks = 213333;

/// Packets with consecutive frame times from `start`.
std::vector<audio::AacPacket> aac_packets(std::span<const Bytes> frames, std::int64_t start = 0);

/// An in-memory segment with the given label and timestamps.
RingSegment memory_segment(const Bytes& bytes, std::string_view label,
                           std::vector<std::int64_t> stamps, bool finalized = true);
/// `count` timestamps from `start`, spacings taken in turn from `steps`.
std::vector<std::int64_t> stamps_from(std::int64_t start, std::size_t count,
                                      std::span<const std::int64_t> steps);

/// A parsed box tree (containers walked, sample entries opened).
struct BoxNode {
  std::string type;
  std::size_t offset = 0;  // within the walked bytes
  std::size_t size = 0;
  std::size_t header = 8;
  std::vector<BoxNode> children;
  std::span<const std::uint8_t> bytes;  // the whole box

  std::span<const std::uint8_t> payload() const { return bytes.subspan(header); }
  const BoxNode* child(std::string_view type) const;
  std::vector<std::string> child_types() const;
};
std::vector<BoxNode> walk_boxes(std::span<const std::uint8_t> bytes, std::size_t base = 0);
/// The nodes point into the bytes: a temporary would leave them dangling.
std::vector<BoxNode> walk_boxes(Bytes&& bytes, std::size_t base = 0) = delete;
/// Follows "moov/trak/mdia" from the top level (first match at each step).
const BoxNode* find_box(const std::vector<BoxNode>& top, std::string_view path);
/// Every box whose type is `type`, depth first.
std::vector<const BoxNode*> find_all(const std::vector<BoxNode>& top, std::string_view type);
std::vector<std::string> top_level_types(const std::filesystem::path& path);

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at);
std::uint64_t be64(std::span<const std::uint8_t> bytes, std::size_t at);

/// Counts bytes; keeps writes up to `keep_limit` bytes (with their offsets)
/// so headers and the movie box can be read back, drops larger ones. Can
/// fail every write once `fail_at` bytes would be passed.
class CountingSink final : public OutputSink {
 public:
  explicit CountingSink(std::size_t keep_limit = 1 << 20) : keep_limit_(keep_limit) {}

  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::error_code> seek(std::uint64_t offset) override;
  std::expected<std::uint64_t, std::error_code> position() override { return position_; }

  std::uint64_t length() const { return length_; }
  /// Bytes [offset, offset + n) as the kept writes left them (dropped
  /// writes read as zero).
  Bytes read(std::uint64_t offset, std::size_t n) const;
  /// The last kept write that is a box of `type` (the movie box, for the
  /// writers); empty when there is none.
  Bytes kept_box(std::string_view type) const;
  std::optional<std::uint64_t> fail_at;

 private:
  std::size_t keep_limit_;
  std::uint64_t position_ = 0;
  std::uint64_t length_ = 0;
  std::vector<std::pair<std::uint64_t, Bytes>> kept_;
};

using ProbeRecord = std::map<std::string, std::string>;
/// `ffprobe -show_streams`, one record per stream.
std::vector<ProbeRecord> probe_streams(const std::filesystem::path& path);
/// One field of every packet of a stream ("v:0", "a:1").
std::vector<std::string> probe_packets(const std::filesystem::path& path, std::string_view stream,
                                       std::string_view field);
/// Output of a full decode with `-v error` (empty when clean).
std::string decode_errors(const std::filesystem::path& path);

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

struct ChildResult {
  bool exited = false;  // false: ended by a signal
  int code = -1;        // exit code, or the signal number
  std::string message;  // what the body returned
};
/// Runs `body` in a forked child; an empty return means success (exit 0).
ChildResult run_in_child(const std::function<std::string()>& body);
/// Peak resident set size of this process, in bytes.
std::uint64_t peak_rss_bytes();

}  // namespace torvex::adapters::recording::muxer::test
