/*
 * Parses MP4 boxes in two ways. The span helpers cut a payload into whole child boxes, then
 * reparse each child to test its type, so their results are views into the caller's bytes and live
 * only as long as those do. The hvcC walk reads headers through a ByteSource instead and copies
 * out just the payload it finds, which lets one routine serve files and memory. The tag offsets
 * gathered from a movie box are in the form OffsetPatchingReader takes to alter bytes as they are
 * read.
 */
#include "app/src/adapters/recording/muxer/box_parse.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/box_scan.h"

namespace torvex::adapters::recording::muxer {
namespace {

// Compared with `>`, so a walk begun at depth 0 scans depths 0 through 12. The usual path moov,
// trak, mdia, minf, stbl, stsd, hvc1 meets its hvcC at depth 7.
constexpr unsigned kMaxHvccDepth = 12;
// Fixed fields between a visual sample entry's header and its first child box; with an 8-byte
// header the children begin 86 bytes into the entry.
constexpr std::uint64_t kVisualEntryFields = 78;

// Compares the first four bytes only, so `type` may be longer, as in the tag search, while `code`
// must hold at least four characters.
bool type_is(std::span<const std::uint8_t> type, std::string_view code) {
  return type.size() >= 4 && std::memcmp(type.data(), code.data(), 4) == 0;
}

std::optional<std::span<const std::uint8_t>> find_typed(
    std::span<const std::span<const std::uint8_t>> children, std::string_view code) {
  for (auto child : children) {
    auto box = parse_whole_box(child);
    // The child is returned with its header, so a caller has to parse it again to reach the
    // payload.
    if (box && box->is(code)) return child;
  }
  return std::nullopt;
}

Mp4MuxError malformed_trim_box(std::span<const std::uint8_t> type, std::uint64_t size) {
  return Mp4MuxError::unsupported(
      fmt::format("malformed MP4 box while scanning trim metadata: type {} size {}",
                  box_type_text(type), size));
}

// Where the walk descends into a box's payload, relative to the payload start.
std::optional<std::uint64_t> hvcc_descent(std::span<const std::uint8_t> type) {
  for (std::string_view c : {"moov", "trak", "mdia", "minf", "stbl", "dinf"}) {
    if (type_is(type, c)) return 0;
  }
  // The sample description has 4 bytes of version and flags and a 4-byte entry count before its
  // first entry.
  if (type_is(type, "stsd")) return 8;
  if (type_is(type, "hvc1") || type_is(type, "hev1")) return kVisualEntryFields;
  return std::nullopt;
}

MuxResult<std::optional<Bytes>> find_hvcc(ByteSource& source, std::uint64_t start,
                                          std::uint64_t end, unsigned depth) {
  // Nesting beyond the limit counts as nothing found, not as an error, and bounds the recursion on
  // hostile or odd input.
  if (depth > kMaxHvccDepth) return std::nullopt;
  auto io = [](std::error_code ec) { return std::unexpected(Mp4MuxError::io(ec)); };
  // Testing `end >= 8` first keeps `end - 8` from wrapping. Fewer than 8 bytes left over end the
  // walk quietly.
  while (end >= 8 && start <= end - 8) {
    std::array<std::uint8_t, 16> header{};
    if (auto r = source.read_exact_at(start, std::span(header).first(8)); !r) return io(r.error());
    const std::span<const std::uint8_t> type = std::span(header).subspan(4, 4);
    std::uint64_t size = read_u32(header, 0);
    std::uint64_t header_len = 8;
    // Size 0 means the box runs to the end of the range being walked, which for a nested call is
    // the parent's end.
    if (size == 0) {
      size = end - start;
    } else if (size == 1) {
      // Without this check the 64-bit size could be read from bytes that belong to whatever
      // follows the parent.
      if (end - start < 16) {
        return std::unexpected(Mp4MuxError::unsupported("truncated extended MP4 box header"));
      }
      if (auto r = source.read_exact_at(start + 8, std::span(header).subspan(8, 8)); !r) {
        return io(r.error());
      }
      size = read_u64(header, 8);
      header_len = 16;
    }
    // The lower bound makes every pass advance and keeps `size - header_len` from wrapping; the
    // upper bound keeps `start + size` within `end`.
    if (size < header_len || size > end - start) {
      return std::unexpected(malformed_trim_box(type, size));
    }
    const std::uint64_t box_end = start + size;
    if (type_is(type, "hvcC")) {
      Bytes payload(size - header_len);
      if (auto r = source.read_exact_at(start + header_len, payload); !r) return io(r.error());
      // An hvcC without payload still returns an engaged optional holding no bytes, distinct from
      // nullopt for no hvcC.
      return std::optional<Bytes>(std::move(payload));
    }
    if (auto skip = hvcc_descent(type)) {
      const std::uint64_t inner = start + header_len + *skip;
      // A box too short to hold its fixed fields has no children to visit and is stepped over.
      if (inner < box_end) {
        auto found = find_hvcc(source, inner, box_end, depth + 1);
        // Stops on an error or a hit. An empty result goes on to the next sibling, so an audio
        // track placed before the video track doesn't end the search.
        if (!found || *found) return found;
      }
    }
    start = box_end;
  }
  return std::nullopt;
}

}  // namespace

bool ParsedBox::is(std::string_view code) const { return type_is(type, code); }

MuxResult<ParsedBox> parse_whole_box(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::unexpected(Mp4MuxError::invalid_metadata("truncated MP4 box"));
  // The special sizes 0 and 1 fail here too, because the slice is at least 8 bytes long.
  if (read_u32(bytes, 0) != bytes.size()) {
    return std::unexpected(Mp4MuxError::invalid_metadata("unsupported MP4 box size"));
  }
  ParsedBox box;
  std::memcpy(box.type.data(), bytes.data() + 4, 4);
  box.payload = bytes.subspan(8);
  return box;
}

MuxResult<std::vector<std::span<const std::uint8_t>>> split_child_boxes(
    std::span<const std::uint8_t> payload) {
  std::vector<std::span<const std::uint8_t>> children;
  while (!payload.empty()) {
    if (payload.size() < 8) {
      return std::unexpected(Mp4MuxError::invalid_metadata("truncated MP4 child box"));
    }
    const std::uint32_t size = read_u32(payload, 0);
    // A minimum of 8 guarantees that the payload shrinks each time. With 20 bytes left, a size of
    // 12 yields one child and leaves 8 for the next header.
    if (size < 8 || size > payload.size()) {
      return std::unexpected(Mp4MuxError::invalid_metadata("invalid MP4 child box size"));
    }
    children.push_back(payload.first(size));
    payload = payload.subspan(size);
  }
  return children;
}

std::optional<std::span<const std::uint8_t>> find_mvhd_box(
    std::span<const std::span<const std::uint8_t>> children) {
  return find_typed(children, "mvhd");
}
std::optional<std::span<const std::uint8_t>> find_edts_box(
    std::span<const std::span<const std::uint8_t>> children) {
  return find_typed(children, "edts");
}
std::optional<std::span<const std::uint8_t>> find_elst_box(
    std::span<const std::span<const std::uint8_t>> children) {
  return find_typed(children, "elst");
}

// Stops at the first hdlr inside an mdia. Unlike the find functions, it fails on a child that does
// not parse instead of passing over it.
MuxResult<BoxType> track_handler_type(std::span<const std::uint8_t> trak_payload) {
  auto children = split_child_boxes(trak_payload);
  if (!children) return std::unexpected(children.error());
  for (auto child : *children) {
    auto box = parse_whole_box(child);
    if (!box) return std::unexpected(box.error());
    if (!box->is("mdia")) continue;
    auto grand = split_child_boxes(box->payload);
    if (!grand) return std::unexpected(grand.error());
    for (auto g : *grand) {
      auto inner = parse_whole_box(g);
      if (!inner) return std::unexpected(inner.error());
      if (!inner->is("hdlr")) continue;
      // The handler type sits at payload bytes 8 to 11, after version, flags and one 32-bit field,
      // so 12 bytes are the least that will do.
      if (inner->payload.size() < 12) {
        return std::unexpected(Mp4MuxError::invalid_metadata("truncated track handler"));
      }
      BoxType handler{};
      std::memcpy(handler.data(), inner->payload.data() + 8, 4);
      return handler;
    }
  }
  return std::unexpected(Mp4MuxError::invalid_metadata("trak has no handler"));
}

std::vector<std::uint64_t> hvc1_tag_offsets(std::span<const std::uint8_t> moov,
                                            std::uint64_t moov_offset) {
  std::vector<std::uint64_t> offsets;
  // Writing the bound as `i + 4 <= size` avoids a wrap for inputs under 4 bytes. Offsets come out
  // in increasing order, which the binary search in OffsetPatchingReader depends on.
  for (std::size_t i = 0; i + 4 <= moov.size(); ++i) {
    if (moov[i] == 'h' && type_is(moov.subspan(i), "hvc1")) offsets.push_back(moov_offset + i);
  }
  return offsets;
}

MuxResult<std::optional<Bytes>> find_hvcc_payload(ByteSource& file, std::uint64_t start,
                                                  std::uint64_t end, unsigned depth) {
  return find_hvcc(file, start, end, depth);
}

MuxResult<std::optional<Bytes>> find_hvcc_payload_in_bytes(std::span<const std::uint8_t> bytes,
                                                           std::uint64_t start, std::uint64_t end,
                                                           unsigned depth) {
  MemorySource source(bytes);
  return find_hvcc(source, start, end, depth);
}

std::expected<void, std::error_code> OffsetPatchingReader::read_exact_at(
    std::uint64_t offset, std::span<std::uint8_t> out) {
  // The real bytes have to be in place first, since the loop below overwrites single bytes of
  // `out`.
  if (auto r = file_.read_exact_at(offset, out); !r) return r;
  if (out.empty()) return {};
  // A tag that starts up to two bytes before the range can still reach into it.
  const std::uint64_t from = offset >= 2 ? offset - 2 : 0;
  const std::uint64_t end = offset + out.size();
  for (auto it = std::lower_bound(offsets_.begin(), offsets_.end(), from);
       it != offsets_.end() && *it < end; ++it) {
    // "hvc1" and "hev1" differ only in their second and third bytes, and each is tested separately
    // because a read may split a tag. For a tag at 100 and a read from 102, `from` is 100, byte
    // 101 is outside and `out[0]` becomes 'v'.
    const std::uint64_t e = *it + 1, v = *it + 2;
    if (e >= offset && e < end) out[e - offset] = 'e';
    if (v >= offset && v < end) out[v - offset] = 'v';
  }
  return {};
}

}  // namespace torvex::adapters::recording::muxer
