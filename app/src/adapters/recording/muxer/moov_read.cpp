/*
 * Opens an MP4 and copies its first moov box into memory, then either prepares a patched reader
 * over the file or answers a question from that copy. The four public functions share the same
 * first two steps, open_file and load_moov. read_moov turns the copy into a list of byte offsets
 * and hands the open file to a reader that keeps it alive; the others search or walk the copy.
 * Only read_moov reports why it failed, while the advisory reads turn a failure into an empty
 * result.
 */
#include "app/src/adapters/recording/muxer/moov_read.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/box_parse.h"
#include "app/src/adapters/recording/muxer/box_scan.h"
#include "core/src/base/saturating.h"

namespace torvex::adapters::recording::muxer {
namespace {

struct MovieBox {
  Mp4TopLevelBox box;
  Bytes bytes;
};

// The first movie box of the file, guarded before it is allocated.
MuxResult<MovieBox> load_moov(FileSource& file, std::uint64_t length) {
  auto boxes = scan_top_level_boxes(file, length, ScanFor::Read);
  if (!boxes) return std::unexpected(boxes.error());
  auto moov = std::find_if(boxes->begin(), boxes->end(),
                           [](const Mp4TopLevelBox& b) { return b.is("moov"); });
  if (moov == boxes->end()) {
    return std::unexpected(Mp4MuxError::unsupported("MP4 artifact is missing a moov box"));
  }
  // The size comes from the file itself, so it is checked before the buffer below is sized from
  // it. The limit also keeps the cast to size_t lossless.
  if (moov->size > kMaxInspectedMoov) {
    return std::unexpected(Mp4MuxError::invalid_metadata(
        fmt::format("moov box is too large to inspect safely ({} bytes)", moov->size)));
  }
  MovieBox out{*moov, Bytes(static_cast<std::size_t>(moov->size))};
  // The buffer starts at the box header, not at its payload: edit_of parses it as a whole box, and
  // read_moov pairs it with the box's offset.
  if (auto r = file.read_exact_at(moov->offset, out.bytes); !r) {
    return std::unexpected(Mp4MuxError::io(r.error()));
  }
  return out;
}

// The file is shared because the reader made by read_moov goes on using it after this struct is
// gone.
struct OpenedFile {
  std::shared_ptr<FileSource> file;
  std::uint64_t length = 0;
};

MuxResult<OpenedFile> open_file(const std::filesystem::path& path) {
  auto file = FileSource::open(path);
  if (!file) return std::unexpected(Mp4MuxError::io(file.error()));
  auto length = file->length();
  if (!length) return std::unexpected(Mp4MuxError::io(length.error()));
  return OpenedFile{std::make_shared<FileSource>(std::move(*file)), *length};
}

// Keeps the file alive for as long as the patching reader over it.
class OwningPatchingReader final : public ByteSource {
 public:
  OwningPatchingReader(std::shared_ptr<FileSource> file, std::vector<std::uint64_t> offsets)
      : file_(std::move(file)), reader_(*file_, std::move(offsets)) {}
  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) override {
    return reader_.read_exact_at(offset, out);
  }
  std::expected<std::uint64_t, std::error_code> length() override { return reader_.length(); }

 private:
  // Must stay declared before reader_: members are built in this order and destroyed in reverse,
  // and reader_ is constructed from *file_.
  std::shared_ptr<FileSource> file_;
  OffsetPatchingReader reader_;
};

// Either version, any number of entries: empty edits (media time -1) add no
// media (those before it delay it), the first real entry says where the
// presented media starts and the real entries together how long it is
// presented.
std::optional<PresentationEdit> edit_entries(std::span<const std::uint8_t> p,
                                             std::uint32_t timescale, std::uint32_t duration) {
  // The first 8 bytes hold version, flags and entry count. Versions above 1 have no known layout
  // here and give no edit.
  if (p.size() < 8 || p[0] > 1) return std::nullopt;
  const bool wide = p[0] == 1;
  // Version 1 has an 8-byte duration, an 8-byte media time and a 4-byte rate; version 0 has 4
  // bytes for each.
  const std::size_t entry = wide ? 20 : 12;
  const std::uint32_t count = read_u32(p, 4);
  // Dividing the room instead of multiplying the count keeps a huge count from wrapping. A 32-byte
  // version 0 payload has room for (32 - 8) / 12 = 2 entries, so a count of 3 is refused.
  if (count == 0 || (p.size() - 8) / entry < count) return std::nullopt;
  std::optional<std::int64_t> media_time;
  std::uint64_t presented = 0, empty = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 8 + i * entry;
    const std::uint64_t segment = wide ? read_u64(p, at) : read_u32(p, at);
    // The 32-bit time goes through int32_t so that 0xFFFFFFFF widens to -1 and matches the
    // empty-edit test below.
    const std::int64_t time = wide ? static_cast<std::int64_t>(read_u64(p, at + 8))
                                   : static_cast<std::int32_t>(read_u32(p, at + 4));
    if (time == -1) {
      // An empty edit after the first real entry adds neither delay nor presented time.
      if (!media_time) empty = base::sat_add(empty, segment);
      continue;
    }
    if (time < 0) return std::nullopt;
    if (!media_time) media_time = time;
    // With a timescale of 1000, the entries (500, -1), (2000, 1024), (1000, 5000) give 0.5 s
    // empty, 3 s presented and media time 1024.
    presented = base::sat_add(presented, segment);
  }
  if (!media_time) return std::nullopt;
  // Durations in the list are in movie ticks, so this is the mvhd timescale, raised to 1 to avoid
  // dividing by zero. The media time stays in the track's own ticks.
  const double scale = std::max<std::uint32_t>(timescale, 1);
  return PresentationEdit{static_cast<double>(presented) / scale,
                          static_cast<double>(empty) / scale,
                          static_cast<std::uint64_t>(*media_time), duration};
}

std::optional<std::uint32_t> track_id_of(
    std::span<const std::span<const std::uint8_t>> trak_children) {
  for (auto child : trak_children) {
    // A child that does not parse is passed over here, whereas edit_of gives up on one.
    auto box = parse_whole_box(child);
    if (!box || !box->is("tkhd")) continue;
    const auto p = box->payload;
    // The id follows 4 bytes of version and flags and two times, which take 4 bytes each in
    // version 0 and 8 in version 1.
    const std::size_t at = !p.empty() && p[0] == 1 ? 20 : 12;
    if (p.size() < at + 4) return std::nullopt;
    return read_u32(p, at);
  }
  return std::nullopt;
}

// The edit of the first video track, or of the track `track_id` when given.
std::optional<PresentationEdit> edit_of(std::span<const std::uint8_t> moov_bytes,
                                        std::optional<std::uint32_t> track_id = std::nullopt) {
  auto moov = parse_whole_box(moov_bytes);
  if (!moov) return std::nullopt;
  auto children = split_child_boxes(moov->payload);
  if (!children) return std::nullopt;
  auto mvhd_slice = find_mvhd_box(*children);
  if (!mvhd_slice) return std::nullopt;
  auto mvhd = parse_whole_box(*mvhd_slice);
  if (!mvhd || mvhd->payload.empty()) return std::nullopt;
  const auto mp = mvhd->payload;
  const bool wide = mp[0] == 1;
  // The last field read is the duration: 8 bytes at 24 in version 1, 4 bytes at 16 otherwise.
  if (mp.size() < (wide ? 32u : 20u)) return std::nullopt;
  const std::uint32_t timescale = read_u32(mp, wide ? 20 : 12);
  // A version 1 duration beyond 32 bits is capped at the largest 32-bit value instead of losing
  // its high bits.
  const std::uint32_t duration = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(wide ? read_u64(mp, 24) : read_u32(mp, 16), 0xFFFFFFFFu));

  for (auto child : *children) {
    auto box = parse_whole_box(child);
    if (!box) return std::nullopt;
    if (!box->is("trak")) continue;
    auto handler = track_handler_type(box->payload);
    if (!handler) return std::nullopt;
    // The handler type matters only when no id is given; with an id, an audio track can match too.
    if (!track_id && std::memcmp(handler->data(), "vide", 4) != 0) continue;
    auto trak_children = split_child_boxes(box->payload);
    if (!trak_children) return std::nullopt;
    // A track whose id cannot be read compares unequal to the wanted one and is skipped.
    if (track_id && track_id_of(*trak_children) != track_id) continue;
    auto edts_slice = find_edts_box(*trak_children);
    // The first matching track decides: when it has no edit box the answer is none, and later
    // tracks are not tried.
    if (!edts_slice) return std::nullopt;
    auto edts = parse_whole_box(*edts_slice);
    if (!edts) return std::nullopt;
    auto edts_children = split_child_boxes(edts->payload);
    if (!edts_children) return std::nullopt;
    auto elst_slice = find_elst_box(*edts_children);
    if (!elst_slice) return std::nullopt;
    auto elst = parse_whole_box(*elst_slice);
    if (!elst) return std::nullopt;
    return edit_entries(elst->payload, timescale, duration);
  }
  return std::nullopt;
}

}  // namespace

MuxResult<Mp4Reader> read_moov(const std::filesystem::path& path) {
  auto opened = open_file(path);
  if (!opened) return std::unexpected(opened.error());
  std::vector<std::uint64_t> offsets;
  {
    auto moov = load_moov(*opened->file, opened->length);
    if (!moov) return std::unexpected(moov.error());
    // The box's file offset is passed along because the patching reader is addressed by file
    // position, not by position in this copy.
    offsets = hvc1_tag_offsets(moov->bytes, moov->box.offset);
  }  // the copy is released before the reader makes its own
  auto source = std::make_shared<OwningPatchingReader>(opened->file, std::move(offsets));
  return Mp4Reader::open(std::move(source), opened->length);
}

std::optional<std::string> hevc_sample_entry_tag(const std::filesystem::path& path) {
  auto opened = open_file(path);
  if (!opened) return std::nullopt;
  auto moov = load_moov(*opened->file, opened->length);
  if (!moov) return std::nullopt;
  // A plain byte search over the unpatched box, with no parsing of sample entries. It has to use
  // the file's own bytes, since the reader from read_moov shows "hvc1" as "hev1".
  auto contains = [&](std::string_view tag) {
    return std::search(moov->bytes.begin(), moov->bytes.end(), tag.begin(), tag.end()) !=
           moov->bytes.end();
  };
  if (contains("hvc1")) return "hvc1";
  if (contains("hev1")) return "hev1";
  return std::nullopt;
}

std::optional<PresentationEdit> read_presentation_edit(const std::filesystem::path& path) {
  auto opened = open_file(path);
  if (!opened) return std::nullopt;
  auto moov = load_moov(*opened->file, opened->length);
  if (!moov) return std::nullopt;
  return edit_of(moov->bytes);
}

std::optional<PresentationEdit> read_track_edit(const std::filesystem::path& path,
                                                std::uint32_t track_id) {
  auto opened = open_file(path);
  if (!opened) return std::nullopt;
  auto moov = load_moov(*opened->file, opened->length);
  if (!moov) return std::nullopt;
  return edit_of(moov->bytes, track_id);
}

}  // namespace torvex::adapters::recording::muxer
