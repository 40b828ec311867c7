#pragma once
// The top-level boxes of an MP4 file (32-bit sizes, 64-bit largesizes and
// size 0 = to the end), read without loading the file.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/src/adapters/recording/muxer/byte_source.h"
#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer {

struct Mp4TopLevelBox {
  std::array<std::uint8_t, 4> type{};
  /// File position of the box header.
  std::uint64_t offset = 0;
  /// The whole box, header included.
  std::uint64_t size = 0;

  bool is(std::string_view code) const;
};

/// What the scan is for. A file that is only read may be read as far as it
/// is whole; one that is rewritten must be whole.
enum class ScanFor { Rewrite, Read };

/// Every top-level box in file order; a tail shorter than a header is
/// ignored. Io on read failure, Unsupported for a box that is malformed or
/// ends past the file. For reading, after the movie box a media data box cut
/// short is kept up to the end of the file and bytes that are no box (appended
/// after the last one) are ignored; after a whole movie and media data box,
/// so is any header that is malformed or runs past the end.
MuxResult<std::vector<Mp4TopLevelBox>> scan_top_level_boxes(ByteSource& file,
                                                            std::uint64_t file_length,
                                                            ScanFor use = ScanFor::Rewrite);

/// Whether a top-level box running past the end of the file can be read
/// around (see above): media data, or a type that names no box.
bool readable_past_end(std::span<const std::uint8_t> type, bool moov_seen);

/// A box type for messages: its bytes as UTF-8, invalid ones shown as U+FFFD.
std::string box_type_text(std::span<const std::uint8_t> type);

}  // namespace torvex::adapters::recording::muxer
