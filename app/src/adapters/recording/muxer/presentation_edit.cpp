/*
 * Makes a finished MP4 present only the selected window of a clip whose samples begin earlier. The
 * selection is turned into a duration and a start, the movie box is read from behind the media
 * data, and a new one is built in memory with an edit list in every track and, where wanted,
 * colour data in the video tracks. It then replaces the old box, in the file or in a
 * PlannedOutput. Sample data never moves, so the chunk offsets copied from the old box hold only
 * while the movie box comes after the media data.
 */
#include "app/src/adapters/recording/muxer/presentation_edit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/box_limits.h"
#include "app/src/adapters/recording/muxer/box_parse.h"
#include "app/src/adapters/recording/muxer/box_scan.h"
#include "app/src/adapters/recording/muxer/byte_source.h"
#include "app/src/adapters/recording/muxer/planned_output.h"
#include "core/src/base/saturating.h"

namespace torvex::adapters::recording::muxer {
namespace {

using Span = std::span<const std::uint8_t>;

std::unexpected<Mp4MuxError> invalid(const char* text) {
  return std::unexpected(Mp4MuxError::invalid_metadata(text));
}

// Reads errno, so it has to run before any other call that could change it.
std::unexpected<Mp4MuxError> errno_error() {
  return std::unexpected(Mp4MuxError::io(std::error_code(errno, std::system_category())));
}

// Payload in `nclx` order: colour primaries, transfer and matrix codes, then a byte whose top bit
// is the full-range flag, left clear here. With its header the box takes 8 + 4 + 6 + 1 = 19 bytes.
Bytes colr_box() {
  Bytes p;
  put_fourcc(p, "nclx");
  put_u16(p, 1);
  put_u16(p, 13);
  put_u16(p, 1);
  put_u8(p, 0);
  return make_box("colr", p);
}

// One version-1 entry, so both times are 64-bit, played at rate 1.0 (integer part 1, fraction 0).
// `segment_duration` counts in the movie's timescale, `media_time` in the track's own.
Bytes edts_box(std::uint64_t segment_duration, std::uint64_t media_time) {
  Bytes elst;
  put_u32(elst, 1);
  put_u64(elst, segment_duration);
  put_u64(elst, media_time);
  put_u16(elst, 1);
  put_u16(elst, 0);
  return make_box("edts", make_full_box("elst", 1, 0, elst));
}

// A copy of a version-0 header box with its 32-bit duration replaced.
MuxResult<Bytes> with_duration(Span box_bytes, std::size_t at, std::uint64_t duration) {
  Bytes out(box_bytes.begin(), box_bytes.end());
  const std::size_t payload = out.size() - 8;
  // `at` counts from the payload, which starts with the version byte at out[8]. Another version
  // has wider time fields, so the same offset would hit a different field.
  if (payload < 4 || out[8] != 0 || payload < at + 4) {
    return std::unexpected(
        Mp4MuxError::unsupported("presentation edits require version-0 movie headers"));
  }
  // A duration beyond 32 bits is held at the maximum instead of wrapping; the edit list still
  // carries the full value.
  const auto v = static_cast<std::uint32_t>(std::min(duration, kU32Max));
  out[8 + at] = static_cast<std::uint8_t>(v >> 24);
  out[9 + at] = static_cast<std::uint8_t>(v >> 16);
  out[10 + at] = static_cast<std::uint8_t>(v >> 8);
  out[11 + at] = static_cast<std::uint8_t>(v);
  return out;
}

// Needed because apply_color copies the old header, whose size is stale once a child has grown.
// The size is stored big-endian in the first four bytes.
MuxResult<void> patch_size(Bytes& box) {
  if (box.size() > kU32Max) return invalid("color metadata box too large");
  const auto n = static_cast<std::uint32_t>(box.size());
  box[0] = static_cast<std::uint8_t>(n >> 24);
  box[1] = static_cast<std::uint8_t>(n >> 16);
  box[2] = static_cast<std::uint8_t>(n >> 8);
  box[3] = static_cast<std::uint8_t>(n);
  return {};
}

// Walks down mdia, minf, stbl and stsd to the video sample entries and rebuilds each level on the
// way back, so a child's growth reaches every enclosing size. Any other box is returned as a plain
// copy, which ends the recursion.
MuxResult<Bytes> apply_color(Span box_bytes) {
  auto box = parse_whole_box(box_bytes);
  if (!box) return std::unexpected(box.error());
  const bool container = box->is("mdia") || box->is("minf") || box->is("stbl");
  const bool stsd = box->is("stsd");
  const bool entry = box->is("avc1") || box->is("hev1") || box->is("hvc1");
  if (!container && !stsd && !entry) return Bytes(box_bytes.begin(), box_bytes.end());

  // Bytes between the header and the first child: version, flags and entry count in stsd, the
  // fixed video fields in a sample entry. The entry count stays right because entries are replaced
  // one for one.
  std::size_t fixed = 0;
  if (stsd) fixed = 8;
  if (entry) fixed = 78;
  if (box->payload.size() < fixed) return invalid("truncated video sample description");
  Bytes out(box_bytes.begin(), box_bytes.begin() + 8 + static_cast<std::ptrdiff_t>(fixed));
  auto children = split_child_boxes(box->payload.subspan(fixed));
  if (!children) return std::unexpected(children.error());
  for (Span child : *children) {
    if (entry) {
      auto c = parse_whole_box(child);
      if (!c) return std::unexpected(c.error());
      // An existing colr is dropped, so the entry ends up with just the one appended below.
      if (!c->is("colr")) put_bytes(out, child);
      continue;
    }
    auto rewritten = apply_color(child);
    if (!rewritten) return rewritten;
    put_bytes(out, *rewritten);
  }
  if (entry) put_bytes(out, colr_box());
  if (auto r = patch_size(out); !r) return std::unexpected(r.error());
  return out;
}

// `audio_media_time`: where an audio track's presentation starts in its own
// samples (the encoder priming it hides).
MuxResult<Bytes> rebuild_trak(Span trak_payload, std::uint64_t segment_duration,
                              std::int64_t media_time, bool color, std::uint32_t audio_media_time) {
  auto handler = track_handler_type(trak_payload);
  if (!handler) return std::unexpected(handler.error());
  const bool video = std::memcmp(handler->data(), "vide", 4) == 0;
  auto children = split_child_boxes(trak_payload);
  if (!children) return std::unexpected(children.error());

  // Found in a pass of its own, since the edit list is written right after tkhd, which may come
  // before mdia.
  std::optional<std::uint32_t> timescale;
  for (Span child : *children) {
    auto box = parse_whole_box(child);
    if (!box) return std::unexpected(box.error());
    if (!box->is("mdia")) continue;
    auto media = split_child_boxes(box->payload);
    if (!media) return std::unexpected(media.error());
    for (Span m : *media) {
      auto mb = parse_whole_box(m);
      if (!mb) return std::unexpected(mb.error());
      if (!mb->is("mdhd")) continue;
      if (mb->payload.size() < 16) return invalid("truncated media header");
      timescale = std::max<std::uint32_t>(read_u32(mb->payload, 12), 1);
      break;
    }
    break;
  }
  if (!timescale) return invalid("trak has no media timescale");

  std::uint64_t track_media_time = audio_media_time;
  if (video) {
    // Converts ten-millionths of a second to track ticks, rounded to nearest. At timescale 90000,
    // a start of 333333 gives 30004970000 / 10000000 = 3000. The product can exceed 64 bits, hence
    // the 128-bit type.
    const unsigned __int128 ticks =
        (static_cast<unsigned __int128>(*timescale) * static_cast<std::uint64_t>(media_time) +
         5000000) /
        10000000;
    track_media_time = static_cast<std::uint64_t>(
        std::min<unsigned __int128>(ticks, std::numeric_limits<std::uint64_t>::max()));
  }

  Bytes out;
  bool have_tkhd = false;
  for (Span child : *children) {
    auto box = parse_whole_box(child);
    if (!box) return std::unexpected(box.error());
    if (box->is("tkhd")) {
      auto tkhd = with_duration(child, 20, segment_duration);
      if (!tkhd) return tkhd;
      put_bytes(out, *tkhd);
      put_bytes(out, edts_box(segment_duration, track_media_time));
      have_tkhd = true;
    } else if (box->is("edts")) {
      // Dropped because the new edit list written after tkhd replaces it.
      continue;
    } else if (box->is("mdia") && video && color) {
      auto mdia = apply_color(child);
      if (!mdia) return mdia;
      put_bytes(out, *mdia);
    } else {
      put_bytes(out, child);
    }
  }
  if (!have_tkhd) return invalid("trak has no tkhd");
  return make_box("trak", out);
}

}  // namespace

namespace {

// What a selection comes to: the length shown in thousandths of a second, the start within the
// clip in ten-millionths, and whether video tracks get the colour box.
struct PrerollEdit {
  std::uint64_t segment_duration = 0;
  std::int64_t media_time = 0;
  bool color = false;
};

MuxResult<std::optional<PrerollEdit>> preroll_edit(const ClipSelection& selection) {
  // An empty or reversed window gives no edit rather than an error; the callers then report
  // success and leave the output alone.
  if (selection.window_end <= selection.window_start) return std::nullopt;
  // The presentation cannot start before the first sample kept, as its media time would be
  // negative.
  if (selection.window_start < selection.clip_start) {
    return invalid("timestamp selection has no valid decoder-preroll boundary");
  }
  std::int64_t d = base::sat_sub(selection.window_end, selection.window_start);
  if (d < 2) d = 1;
  // Rounds ten-millionths to the nearest thousandth: a window of 333333 gives 338333000 / 10000000
  // = 33. The 128-bit type keeps the product from overflowing.
  const auto segment_duration =
      static_cast<std::uint64_t>((static_cast<__int128>(d) * 1000 + 5000000) / 10000000);
  const std::int64_t media_time = base::sat_sub(selection.window_start, selection.clip_start);
  // One segment that is not finalized turns the colour box off for the whole clip; an empty list
  // counts as all finalized.
  const bool color = std::all_of(selection.segments.begin(), selection.segments.end(),
                                 [](const RingSegment& s) { return s.finalized; });
  return PrerollEdit{segment_duration, media_time, color};
}

// The movie box with its header, and where it starts in the output.
struct TailMoov {
  std::uint64_t offset = 0;
  Bytes bytes;
};

// Reads through ByteSource, so a file and a plan share the same checks. Both rewrites replace
// everything from the returned offset on, which is why media data behind the movie box is refused.
MuxResult<TailMoov> read_tail_moov(ByteSource& file) {
  auto length = file.length();
  if (!length) return std::unexpected(Mp4MuxError::io(length.error()));
  auto boxes = scan_top_level_boxes(file, *length);
  if (!boxes) return std::unexpected(boxes.error());
  auto at = std::find_if(boxes->begin(), boxes->end(),
                         [](const Mp4TopLevelBox& b) { return b.is("moov"); });
  if (at == boxes->end()) return invalid("written MP4 has no moov box for presentation edit");
  for (auto later = at + 1; later != boxes->end(); ++later) {
    if (later->is("mdat")) {
      return std::unexpected(
          Mp4MuxError::unsupported("presentation edit requires a tail moov before faststart"));
    }
  }
  // Only 32-bit boxes are rewritten; the whole-box parser would refuse a
  // larger movie box, so it is refused before it is read.
  if (at->size > kU32Max) return invalid("unsupported MP4 box size");
  TailMoov moov{at->offset, Bytes(static_cast<std::size_t>(at->size))};
  // A movie box that cannot be read in full is an error, so no partial one reaches the parser.
  if (auto r = file.read_exact_at(at->offset, moov.bytes); !r) {
    return std::unexpected(Mp4MuxError::io(r.error()));
  }
  return moov;
}

}  // namespace

MuxResult<void> pick_preroll_boundary(const std::filesystem::path& path,
                                      const ClipSelection& selection,
                                      std::span<const std::uint32_t> audio_priming) {
  auto edit = preroll_edit(selection);
  if (!edit) return std::unexpected(edit.error());
  if (!*edit) return {};
  return apply_presentation_edit(path, (*edit)->segment_duration, (*edit)->media_time,
                                 (*edit)->color, audio_priming);
}

MuxResult<void> pick_preroll_boundary(PlannedOutput& plan, const ClipSelection& selection,
                                      std::span<const std::uint32_t> audio_priming) {
  auto edit = preroll_edit(selection);
  if (!edit) return std::unexpected(edit.error());
  if (!*edit) return {};
  return apply_presentation_edit(plan, (*edit)->segment_duration, (*edit)->media_time,
                                 (*edit)->color, audio_priming);
}

// Leaves its input alone and returns a whole new box, so a failure here costs the caller nothing.
MuxResult<Bytes> rebuild_moov_with_edits(std::span<const std::uint8_t> moov,
                                         std::uint64_t segment_duration, std::int64_t media_time,
                                         bool color, std::span<const std::uint32_t> audio_priming) {
  auto box = parse_whole_box(moov);
  if (!box) return std::unexpected(box.error());
  if (!box->is("moov")) return invalid("expected moov box");
  auto children = split_child_boxes(box->payload);
  if (!children) return std::unexpected(children.error());
  // Keeps the start at 1 or more; a negative one would turn into a huge value when rebuild_trak
  // casts it to unsigned.
  if (media_time < 2) media_time = 1;
  Bytes out;
  std::size_t audio_index = 0;
  for (Span child : *children) {
    auto c = parse_whole_box(child);
    if (!c) return std::unexpected(c.error());
    if (c->is("mvhd")) {
      auto mvhd = with_duration(child, 16, segment_duration);
      if (!mvhd) return mvhd;
      put_bytes(out, *mvhd);
    } else if (c->is("trak")) {
      auto handler = track_handler_type(c->payload);
      if (!handler) return std::unexpected(handler.error());
      std::uint32_t priming = 0;
      // Priming values go to sound tracks in file order, other tracks not counted: with {1024,
      // 2112}, a video track followed by two sound tracks gets 0, 1024 and 2112. A sound track
      // past the end of the list gets 0.
      if (std::memcmp(handler->data(), "soun", 4) == 0) {
        if (audio_index < audio_priming.size()) priming = audio_priming[audio_index];
        ++audio_index;
      }
      auto trak = rebuild_trak(c->payload, segment_duration, media_time, color, priming);
      if (!trak) return trak;
      put_bytes(out, *trak);
    } else {
      put_bytes(out, child);
    }
  }
  // Checked with the 8-byte header included, before make_box has to store the size in 32 bits.
  if (out.size() + 8 > kU32Max) return invalid("color metadata box too large");
  return make_box("moov", out);
}

MuxResult<void> apply_presentation_edit(const std::filesystem::path& path,
                                        std::uint64_t segment_duration, std::int64_t media_time,
                                        bool color, std::span<const std::uint32_t> audio_priming) {
  Bytes moov;
  std::uint64_t moov_offset = 0;
  {
    auto file = FileSource::open(path);
    if (!file) return std::unexpected(Mp4MuxError::io(file.error()));
    auto tail = read_tail_moov(*file);
    if (!tail) return std::unexpected(tail.error());
    moov = std::move(tail->bytes);
    moov_offset = tail->offset;
  }
  // Parsing and rebuilding finish before the file is opened for writing, so a box that is refused
  // leaves it untouched.
  auto rebuilt = rebuild_moov_with_edits(moov, segment_duration, media_time, color, audio_priming);
  if (!rebuilt) return std::unexpected(rebuilt.error());

  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno_error();
  // Takes the error before closing, since close may overwrite errno.
  auto fail = [fd] {
    auto e = errno_error();
    ::close(fd);
    return e;
  };
  std::span<const std::uint8_t> rest = *rebuilt;
  std::uint64_t at = moov_offset;
  while (!rest.empty()) {
    // pwrite may take fewer bytes than offered, so the loop goes on from where it stopped.
    const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    rest = rest.subspan(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  // The new box can be shorter than the old one, for instance when a longer edts was dropped. With
  // the box at 1000, shrinking from 600 to 580 bytes, the file is cut at 1580 and 20 stale bytes
  // go.
  if (::ftruncate(fd, static_cast<off_t>(
                          base::sat_add(moov_offset, std::uint64_t{rebuilt->size()}))) != 0) {
    return fail();
  }
  if (::fsync(fd) != 0) return fail();
  // Does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) return errno_error();
  return {};
}

MuxResult<void> apply_presentation_edit(PlannedOutput& plan, std::uint64_t segment_duration,
                                        std::int64_t media_time, bool color,
                                        std::span<const std::uint32_t> audio_priming) {
  auto tail = read_tail_moov(plan);
  if (!tail) return std::unexpected(tail.error());
  auto rebuilt =
      rebuild_moov_with_edits(tail->bytes, segment_duration, media_time, color, audio_priming);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  // Cuts the old box off first, so nothing of it remains behind a shorter new one. The seek is
  // still needed: truncate moves the position only if it was past the cut.
  plan.truncate(tail->offset);
  auto io = [](std::error_code ec) { return std::unexpected(Mp4MuxError::io(ec)); };
  if (auto sought = plan.seek(tail->offset); !sought) return io(sought.error());
  if (auto written = plan.write(*rebuilt); !written) return io(written.error());
  return {};
}

}  // namespace torvex::adapters::recording::muxer
