// Untrusted MP4 bytes through the box reader and everything built on it: the
// in-memory source read (tracks, hvcC, every track's samples), the edit-list
// rebuild of the movie box, and the file readers over a memfd. None may read
// out of bounds, allocate for counts the input cannot hold, or hang.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/box_parse.h"
#include "app/src/adapters/recording/muxer/box_scan.h"
#include "app/src/adapters/recording/muxer/byte_source.h"
#include "app/src/adapters/recording/muxer/moov_read.h"
#include "app/src/adapters/recording/muxer/mp4_probe.h"
#include "app/src/adapters/recording/muxer/presentation_edit.h"
#include "app/src/adapters/recording/muxer/source_tracks.h"

#include "core/src/log/log.h"

namespace muxer = torvex::adapters::recording::muxer;

// The probe's diagnostics log; here events go nowhere, which keeps the
// target free of the log pipeline and its platform layer.
namespace torvex::log {
bool enabled(Level, std::string_view) { return false; }
void emit(Level, std::string_view, std::string_view, std::vector<Field>) {}
}  // namespace torvex::log

namespace {

void read_in_memory(std::span<const std::uint8_t> data) {
  auto reader = muxer::read_mp4_segment(muxer::Bytes(data.begin(), data.end()));
  if (!reader) return;
  (void)muxer::read_mp4_tracks_in_bytes(*reader, data);
  std::uint64_t total = 0;
  for (const muxer::Mp4Track& track : reader->tracks()) {
    auto samples = muxer::read_track_samples(*reader, track.track_id);
    if (!samples) continue;
    for (const auto& s : *samples) total += s.data.size();
  }
  // Sample bytes come from the input; together they cannot exceed what the
  // tables may overlap, but each one must lie inside it.
  (void)total;
}

void rebuild_moov(std::span<const std::uint8_t> data) {
  muxer::MemorySource source(data);
  auto boxes = muxer::scan_top_level_boxes(source, data.size());
  if (!boxes) return;
  for (const auto& box : *boxes) {
    if (!box.is("moov")) continue;
    const auto moov = data.subspan(box.offset, box.size);
    auto rebuilt = muxer::rebuild_moov_with_edits(moov, 30000, 5'000'000, true);
    if (rebuilt && muxer::read_u32(*rebuilt, 0) != rebuilt->size()) std::abort();
    break;
  }
}

void read_as_file(std::span<const std::uint8_t> data) {
  static const int fd = ::memfd_create("mp4_box_reader", 0);
  if (fd < 0) return;
  if (::ftruncate(fd, 0) != 0) return;
  std::span<const std::uint8_t> rest = data;
  off_t at = 0;
  while (!rest.empty()) {
    const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), at);
    if (n <= 0) return;
    rest = rest.subspan(static_cast<std::size_t>(n));
    at += n;
  }
  const std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
  (void)muxer::read_moov(path);
  (void)muxer::read_presentation_edit(path);
  (void)muxer::hevc_sample_entry_tag(path);
  (void)muxer::probe_mp4_video_track(path);
  (void)muxer::read_mp4_cadence(path);
  auto file = muxer::FileSource::open(path);
  if (file) (void)muxer::scan_top_level_boxes(*file, data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  read_in_memory(input);
  rebuild_moov(input);
  read_as_file(input);
  auto hvcc = muxer::find_hvcc_payload_in_bytes(input, 0, input.size(), 0);
  if (hvcc && *hvcc) (void)muxer::parse_hvcc(**hvcc);
  (void)muxer::parse_hvcc(input);
  return 0;
}
