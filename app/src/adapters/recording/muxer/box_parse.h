#pragma once
// Box-level reading of MP4 bytes held in memory or in a file: one whole box,
// a payload's children, a track's handler, the "hvc1" sample-entry tags and
// the first `hvcC` payload. Nothing here reads outside the given range.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/src/adapters/recording/muxer/byte_source.h"
#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer {

using BoxType = std::array<std::uint8_t, 4>;

struct ParsedBox {
  BoxType type{};
  std::span<const std::uint8_t> payload;

  bool is(std::string_view code) const;
};

/// Exactly one box with a 32-bit size equal to the slice length.
MuxResult<ParsedBox> parse_whole_box(std::span<const std::uint8_t> bytes);

/// The whole child boxes (header included) of a payload, 32-bit sizes only.
MuxResult<std::vector<std::span<const std::uint8_t>>> split_child_boxes(
    std::span<const std::uint8_t> payload);

/// The first child that parses and has the type; unparsable children are
/// passed over.
std::optional<std::span<const std::uint8_t>> find_mvhd_box(
    std::span<const std::span<const std::uint8_t>> children);
std::optional<std::span<const std::uint8_t>> find_edts_box(
    std::span<const std::span<const std::uint8_t>> children);
std::optional<std::span<const std::uint8_t>> find_elst_box(
    std::span<const std::span<const std::uint8_t>> children);

/// The handler type of a track ("vide", "soun") from its `trak` payload.
MuxResult<BoxType> track_handler_type(std::span<const std::uint8_t> trak_payload);

/// Absolute offsets (moov_offset + index) where "hvc1" begins in `moov`.
std::vector<std::uint64_t> hvc1_tag_offsets(std::span<const std::uint8_t> moov,
                                            std::uint64_t moov_offset);

/// The payload of the first `hvcC` in [start, end), walking the containers
/// that lead to a sample entry, at most 13 levels deep.
MuxResult<std::optional<Bytes>> find_hvcc_payload(ByteSource& file, std::uint64_t start,
                                                  std::uint64_t end, unsigned depth);
MuxResult<std::optional<Bytes>> find_hvcc_payload_in_bytes(std::span<const std::uint8_t> bytes,
                                                           std::uint64_t start, std::uint64_t end,
                                                           unsigned depth);

/// A file read through which every recorded "hvc1" tag shows as "hev1"; the
/// file itself is never changed.
class OffsetPatchingReader final : public ByteSource {
 public:
  OffsetPatchingReader(ByteSource& file, std::vector<std::uint64_t> tag_offsets)
      : file_(file), offsets_(std::move(tag_offsets)) {}

  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) override;
  std::expected<std::uint64_t, std::error_code> length() override { return file_.length(); }

 private:
  ByteSource& file_;
  std::vector<std::uint64_t> offsets_;  // increasing
};

}  // namespace torvex::adapters::recording::muxer
