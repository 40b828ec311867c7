/*
 * Turns the segments of a clip, H.264 or HEVC, into access units and a stream header for muxing.
 * stream_access_units splits each segment into NAL units and feeds them to one
 * AccessUnitAssembler, which hands every closed picture to a sink. Parameter sets are kept apart:
 * the first of each kind is stored, later ones must match it, and the stored sets are put into
 * sync pictures. Units must be fed in stream order, with detach() after each segment and finish()
 * at the end. parse_annexb_stream takes the same path and collects the pictures in memory.
 */
#include "app/src/adapters/recording/muxer/annexb.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "app/src/adapters/recording/muxer/segment_input.h"

namespace torvex::adapters::recording::muxer {
namespace {

// The index is the parameter set kind used by the assembler: SPS is kind 0 in H.264 but kind 1 in
// HEVC, where VPS comes first.
constexpr std::array<std::string_view, 2> kH264SetNames = {"SPS", "PPS"};
constexpr std::array<std::string_view, 3> kHevcSetNames = {"VPS", "SPS", "PPS"};

// The new-picture test reads at most one Exp-Golomb code (127 bits); the
// unescaped form of this many payload bytes always covers it.
constexpr std::size_t kSliceHeadBytes = 64;

// Reads the first byte, so the unit must not be empty. H.264 keeps the type in the low five bits,
// 0x67 giving 7; HEVC in the six bits below the top one, 0x42 giving 33.
unsigned nal_type(VideoCodec codec, std::span<const std::uint8_t> nal) {
  return codec == VideoCodec::H264 ? (nal[0] & 0x1F) : ((nal[0] >> 1) & 0x3F);
}

bool is_slice(VideoCodec codec, unsigned type) {
  return codec == VideoCodec::H264 ? (type == 1 || type == 5) : type <= 31;
}

// For H.264 only IDR slices count; the HEVC range 16 to 21 covers BLA, IDR and CRA pictures.
bool is_sync_slice(VideoCodec codec, unsigned type) {
  return codec == VideoCodec::H264 ? type == 5 : (type >= 16 && type <= 21);
}

bool is_delimiter(VideoCodec codec, unsigned type) {
  return codec == VideoCodec::H264 ? type == 9 : type == 35;
}

std::string_view set_name(VideoCodec codec, std::size_t kind) {
  return codec == VideoCodec::H264 ? kH264SetNames[kind] : kHevcSetNames[kind];
}

Mp4MuxError invalid(VideoCodec codec, std::string text) {
  return codec == VideoCodec::H264 ? Mp4MuxError::invalid_h264(std::move(text))
                                   : Mp4MuxError::invalid_hevc(std::move(text));
}

bool same_bytes(const NalUnit& a, const NalUnit& b) {
  return a.size == b.size && std::memcmp(a.bytes().data(), b.bytes().data(), a.size) == 0;
}

}  // namespace

NalUnit NalUnit::copy_of(std::span<const std::uint8_t> bytes) {
  auto store = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  return NalUnit{store, 0, bytes.size()};
}

AccessUnitAssembler::AccessUnitAssembler(VideoCodec codec, bool signal_sdr_color,
                                         AccessUnitSink sink)
    : codec_(codec),
      signal_sdr_color_(codec == VideoCodec::Hevc && signal_sdr_color),
      sink_(std::move(sink)) {}

std::optional<std::size_t> AccessUnitAssembler::parameter_set_kind(unsigned type) const {
  if (codec_ == VideoCodec::H264) {
    if (type == 7) return 0;
    if (type == 8) return 1;
    return std::nullopt;
  }
  if (type >= 32 && type <= 34) return type - 32;
  return std::nullopt;
}

// Decides from the start of the slice header. In H.264 a first macroblock number of 0 starts a
// picture: payload byte 0x88 begins with bit 1, which codes 0, while 0x40 begins with 010, which
// codes 1 and continues the picture. A slice too short to read counts as a new picture.
bool AccessUnitAssembler::starts_new_picture(std::span<const std::uint8_t> slice) const {
  if (codec_ == VideoCodec::H264) {
    if (slice.size() == 1) return true;
    auto head = slice.subspan(1, std::min(slice.size() - 1, kSliceHeadBytes));
    const std::vector<std::uint8_t> rbsp = unescape_rbsp(head);
    BitReader reader(rbsp);
    auto first_mb_in_slice = reader.read_ue();
    return !first_mb_in_slice || *first_mb_in_slice == 0;
  }
  if (slice.size() < 3) return true;
  auto head = slice.subspan(2, std::min(slice.size() - 2, kSliceHeadBytes));
  const std::vector<std::uint8_t> rbsp = unescape_rbsp(head);
  return rbsp.empty() || (rbsp[0] & 0x80) != 0;  // first_slice_segment_in_pic_flag
}

MuxResult<void> AccessUnitAssembler::close_access_unit() {
  // The state is reset before the sink runs, and the unit is counted even if the sink returns an
  // error.
  AccessUnit done = std::move(current_);
  current_ = AccessUnit{};
  open_ = false;
  ++count_;
  return sink_(std::move(done));
}

MuxResult<void> AccessUnitAssembler::store_parameter_set(std::size_t kind, const NalUnit& nal) {
  if (first_seen_[kind]) {
    // Compared with the set as it arrived, not with stored_: an HEVC SPS rewritten for color could
    // differ from its own repeats later in the clip.
    if (!same_bytes(*first_seen_[kind], nal)) {
      auto name = set_name(codec_, kind);
      return std::unexpected(
          invalid(codec_, fmt::format("{} NAL differs from the clip's first {}", name, name)));
    }
    return {};
  }
  // Copies, so the sets do not keep a whole segment's buffer alive.
  first_seen_[kind] = NalUnit::copy_of(nal.bytes());
  const bool is_hevc_sps = codec_ == VideoCodec::Hevc && kind == 1;
  if (is_hevc_sps && signal_sdr_color_) {
    auto rewritten = signal_sdr_color_in_sps(nal.bytes());
    if (!rewritten) return std::unexpected(invalid(codec_, "cannot signal SDR color in SPS"));
    stored_[kind] = NalUnit::copy_of(*rewritten);
  } else {
    stored_[kind] = first_seen_[kind];
  }
  return {};
}

MuxResult<void> AccessUnitAssembler::feed(const SharedBytes& store, NalRange range) {
  NalUnit nal{store, range.offset, range.size};
  auto bytes = nal.bytes();
  if (bytes.empty()) return {};
  // An HEVC NAL header takes two bytes, so a one-byte unit does not even hold a full header.
  if (codec_ == VideoCodec::Hevc && bytes.size() == 1) return {};
  const unsigned type = nal_type(codec_, bytes);

  if (auto kind = parameter_set_kind(type)) return store_parameter_set(*kind, nal);
  if (is_delimiter(codec_, type)) {
    if (open_) {
      if (auto closed = close_access_unit(); !closed) return closed;
    }
    current_.is_sync = false;
    return {};
  }
  if (!is_slice(codec_, type)) {
    pending_.push_back(std::move(nal));
    return {};
  }

  if (open_ && starts_new_picture(bytes)) {
    if (auto closed = close_access_unit(); !closed) return closed;
  }
  // Runs after the previous picture has been closed, so the waiting non-slice units join the
  // picture of the slice that follows them.
  for (auto& p : pending_) current_.nal_units.push_back(std::move(p));
  pending_.clear();
  const bool sync = is_sync_slice(codec_, type);
  if (sync) {
    const std::size_t kinds = codec_ == VideoCodec::H264 ? 2 : 3;
    for (std::size_t kind = 0; kind < kinds; ++kind) {
      if (!stored_[kind]) continue;
      const unsigned set_type = nal_type(codec_, stored_[kind]->bytes());
      // Parameter sets enter a picture only through this loop, so the check serves later slices:
      // in an IDR picture of two slices, the first brings in SPS and PPS, and the second finds
      // types 7 and 8 present and adds nothing.
      bool present =
          std::any_of(current_.nal_units.begin(), current_.nal_units.end(), [&](const NalUnit& n) {
            auto b = n.bytes();
            return !b.empty() && nal_type(codec_, b) == set_type;
          });
      if (!present) current_.nal_units.push_back(*stored_[kind]);
    }
  }
  current_.nal_units.push_back(std::move(nal));
  current_.is_sync = current_.is_sync || sync;
  open_ = true;
  return {};
}

// Copies units still held here out of the segment's buffer, so that a picture reaching into the
// next segment does not pin it. A unit as large as its store already has a store to itself.
void AccessUnitAssembler::detach() {
  auto own = [](NalUnit& n) {
    if (n.store && n.store->size() != n.size) n = NalUnit::copy_of(n.bytes());
  };
  for (auto& n : current_.nal_units) own(n);
  for (auto& n : pending_) own(n);
}

MuxResult<void> AccessUnitAssembler::finish() {
  pending_.clear();
  if (open_) return close_access_unit();
  return {};
}

MuxResult<StreamHeader> stream_access_units(VideoCodec codec, const ClipSelection& selection,
                                            const AccessUnitSink& sink,
                                            const SegmentBytesHook& on_segment) {
  // all_of is true for an empty list, hence the separate check. A single segment that is not
  // finalized turns color signaling off for the whole clip.
  const bool signal_sdr = !selection.segments.empty() &&
                          std::all_of(selection.segments.begin(), selection.segments.end(),
                                      [](const RingSegment& s) { return s.finalized; });
  AccessUnitAssembler assembler(codec, signal_sdr, sink);
  // One buffer serves every segment read from disk while nothing else holds it.
  std::shared_ptr<Bytes> buffer;
  for (const RingSegment& segment : selection.segments) {
    SharedBytes bytes;
    if (segment.memory) {
      bytes = segment.memory;
    } else {
      // Refilling a buffer that a sink or hook still holds would change the bytes of units already
      // handed out, so a shared buffer is left to its holders and a new one is made.
      if (!buffer || buffer.use_count() > 1) buffer = std::make_shared<Bytes>();
      if (auto read = read_segment_file(segment.path, *buffer); !read) {
        return std::unexpected(read.error());
      }
      bytes = buffer;
    }
    if (on_segment) on_segment(segment, bytes);
    for (NalRange range : split_nal_units(*bytes)) {
      if (auto fed = assembler.feed(bytes, range); !fed) return std::unexpected(fed.error());
    }
    assembler.detach();
  }
  if (auto finished = assembler.finish(); !finished) return std::unexpected(finished.error());

  StreamHeader header;
  // Correct only after finish(), which closes the last open picture.
  header.access_units = assembler.access_unit_count();
  if (!selection.segments.empty()) {
    header.width = selection.segments.back().width;
    header.height = selection.segments.back().height;
  }
  // The checks for both codecs come after the pictures were delivered, so a sink may have received
  // units from a call that ends in an error.
  if (codec == VideoCodec::H264) {
    const auto& sps = assembler.parameter_set(0);
    const auto& pps = assembler.parameter_set(1);
    if (!sps) return std::unexpected(invalid(codec, "missing SPS NAL"));
    if (!pps) return std::unexpected(invalid(codec, "missing PPS NAL"));
    // Four bytes hold the NAL header byte, the profile, the constraint flags and the level.
    if (sps->size < 4) return std::unexpected(invalid(codec, "SPS NAL is too short"));
    if (header.access_units == 0) return std::unexpected(invalid(codec, "no H.264 frames found"));
    header.sps = *sps;
    header.pps = *pps;
    return header;
  }
  const auto& vps = assembler.parameter_set(0);
  const auto& sps = assembler.parameter_set(1);
  const auto& pps = assembler.parameter_set(2);
  if (!vps) return std::unexpected(invalid(codec, "missing VPS NAL"));
  if (!sps) return std::unexpected(invalid(codec, "missing SPS NAL"));
  if (!pps) return std::unexpected(invalid(codec, "missing PPS NAL"));
  if (header.access_units == 0) return std::unexpected(invalid(codec, "no HEVC frames found"));
  // Parsing starts after the two-byte NAL header. A failed parse is not an error; the profile then
  // keeps its default.
  if (sps->size >= 3) {
    const std::vector<std::uint8_t> rbsp = unescape_rbsp(sps->bytes().subspan(2));
    BitReader reader(rbsp);
    if (auto facts = parse_hevc_sps_facts(reader)) header.profile = *facts;
  }
  header.vps = *vps;
  header.sps = *sps;
  header.pps = *pps;
  return header;
}

MuxResult<ParsedStream> parse_annexb_stream(VideoCodec codec, const ClipSelection& selection) {
  std::vector<AccessUnit> units;
  // The collected units share ownership of their segment buffers, so memory use grows with the
  // clip and a buffer they refer to is not refilled.
  auto header = stream_access_units(codec, selection, [&](AccessUnit&& au) -> MuxResult<void> {
    units.push_back(std::move(au));
    return {};
  });
  if (!header) return std::unexpected(header.error());
  if (codec == VideoCodec::H264) {
    ParsedH264Stream out;
    out.access_units = std::move(units);
    out.sps = header->sps;
    out.pps = header->pps;
    out.width = header->width;
    out.height = header->height;
    return out;
  }
  ParsedHevcStream out;
  out.access_units = std::move(units);
  out.vps = header->vps;
  out.sps = header->sps;
  out.pps = header->pps;
  out.profile = header->profile;
  out.width = header->width;
  out.height = header->height;
  return out;
}

}  // namespace torvex::adapters::recording::muxer
