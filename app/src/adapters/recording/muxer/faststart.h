#pragma once
// The moov-first rewrite: a finished MP4 whose movie box follows its sample
// data is rewritten through a temporary file beside it (".mp4.faststart.tmp")
// as ftyp, moov, then the other boxes, with every chunk offset moved by the
// movie box size. The input is unchanged until the final rename.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "app/src/adapters/recording/muxer/box_scan.h"
#include "app/src/adapters/recording/muxer/byte_source.h"
#include "app/src/adapters/recording/muxer/mux_error.h"
#include "app/src/adapters/recording/muxer/output_sink.h"

namespace torvex::adapters::recording::muxer {

/// Where each box of a file goes when it is moved moov-first.
struct FaststartLayout {
  std::vector<Mp4TopLevelBox> boxes;
  std::optional<std::size_t> ftyp_index;
  std::size_t moov_index = 0;
  /// The movie box with its chunk offsets moved.
  Bytes moov;
};

/// The layout of the `length` bytes of `source` moved moov-first; none when
/// they already are or hold no moov or mdat. Fails as apply_faststart does.
MuxResult<std::optional<FaststartLayout>> plan_faststart(ByteSource& source, std::uint64_t length);

/// Success also when the file is already moov-first or has no moov or mdat.
/// Unsupported when the layout or the movie box cannot be rewritten without
/// pointing chunk offsets at other bytes; Io for file failures.
MuxResult<void> apply_faststart(const std::filesystem::path& path);

/// The temporary path: the extension replaced by "mp4.faststart.tmp".
std::filesystem::path faststart_temp_path(const std::filesystem::path& path);

/// Adds `delta` to every stco/co64 entry in the boxes of `range` (walking
/// moov, trak, mdia, minf, stbl and edts). Refuses a box it cannot follow
/// and an entry that would overflow.
MuxResult<void> patch_chunk_offsets(std::span<std::uint8_t> range, std::uint64_t delta);

/// Writes ftyp (if any), the patched moov, then every other box in order.
MuxResult<void> write_faststart_copy(ByteSource& source, const std::filesystem::path& temp_path,
                                     std::span<const Mp4TopLevelBox> boxes,
                                     std::optional<std::size_t> ftyp_index, std::size_t moov_index,
                                     std::span<const std::uint8_t> moov);

/// Copies [offset, offset + length) of the source in 64 KiB pieces.
MuxResult<void> copy_byte_range(ByteSource& source, BufferedWriter& out, std::uint64_t offset,
                                std::uint64_t length);

}  // namespace torvex::adapters::recording::muxer
