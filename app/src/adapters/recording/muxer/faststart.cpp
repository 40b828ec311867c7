/*
 * Moves the movie box of a finished MP4 ahead of its sample data, so that playback can begin
 * before the whole file has been fetched. Planning comes first and touches only memory:
 * plan_faststart scans the top-level boxes, checks that one shift fits all sample data and patches
 * a copy of the movie box. Only then does write_faststart_copy create the temporary, filling it
 * from the source and the patched copy, and apply_faststart renames it over the input. A layout
 * that cannot be moved is therefore refused before any file is written.
 */
#include "app/src/adapters/recording/muxer/faststart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "app/src/adapters/recording/muxer/box_builder.h"

namespace torvex::adapters::recording::muxer {
namespace {

// Also the smallest box size for which write_faststart_copy tries the kernel copy; smaller boxes
// go through the buffer.
constexpr std::size_t kCopyPiece = 64 * 1024;
constexpr std::size_t kFaststartWriteBuffer = 8 * 1024;

// The four-iterator std::equal compares lengths too, so a type of another length is a mismatch,
// not an overrun.
bool type_is(std::span<const std::uint8_t> type, std::string_view code) {
  return std::equal(code.begin(), code.end(), type.begin(), type.end(),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// The children of these boxes start right after the 8-byte header, which is what the recursion in
// patch_chunk_offsets relies on. Boxes of other types are stepped over whole. plan_faststart
// passes the bytes after the moov header, so "moov" matters only for a range that holds the
// complete box.
bool is_walked_container(std::span<const std::uint8_t> type) {
  for (std::string_view code : {"moov", "trak", "mdia", "minf", "stbl", "edts"}) {
    if (type_is(type, code)) return true;
  }
  return false;
}

// The unexpected value converts to a MuxResult of any value type, so functions with different
// results can share it.
std::unexpected<Mp4MuxError> refuse(std::string text) {
  return std::unexpected(Mp4MuxError::unsupported(std::move(text)));
}

// Rewrites the entries in place and keeps their width. Turning stco into co64 would make the movie
// box larger, and `delta`, which is that box's size, would no longer be right. With a delta of
// 1000 an entry of 48 becomes 1048. A refusal partway leaves earlier entries already moved, so the
// caller must discard the buffer.
MuxResult<void> patch_table(std::span<std::uint8_t> box, std::uint64_t delta, bool wide) {
  const std::string_view name = wide ? "co64" : "stco";
  // 16 bytes are the box header (8), version and flags (4) and the entry count (4).
  if (box.size() < 16) return refuse(fmt::format("truncated {} box", name));
  const std::uint64_t entries = read_u32(box, 12);
  const std::uint64_t entry_size = wide ? 8 : 4;
  // The subtraction cannot wrap after the check above, and the product of a 32-bit count and 8
  // fits in 64 bits.
  if ((box.size() - 16) < entries * entry_size) {
    return refuse(fmt::format("truncated {} entries", name));
  }
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::size_t at = static_cast<std::size_t>(16 + i * entry_size);
    if (wide) {
      const std::uint64_t value = read_u64(box, at);
      if (value > std::numeric_limits<std::uint64_t>::max() - delta) {
        return refuse(
            "faststart would overflow a 64-bit co64 chunk offset; refusing to corrupt MP4");
      }
      const std::uint64_t moved = value + delta;
      for (int k = 0; k < 8; ++k) box[at + k] = static_cast<std::uint8_t>(moved >> (56 - 8 * k));
    } else {
      const std::uint64_t moved = std::uint64_t{read_u32(box, at)} + delta;
      // Testing `delta` by itself matters because a huge one could wrap the 64-bit sum to a small
      // value that passes the second test.
      if (delta > std::numeric_limits<std::uint32_t>::max() ||
          moved > std::numeric_limits<std::uint32_t>::max()) {
        return refuse(
            "faststart would overflow a 32-bit stco chunk offset; refusing to corrupt MP4");
      }
      for (int k = 0; k < 4; ++k) box[at + k] = static_cast<std::uint8_t>(moved >> (24 - 8 * k));
    }
  }
  return {};
}

}  // namespace

std::filesystem::path faststart_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension("mp4.faststart.tmp");
  return temp;
}

MuxResult<void> patch_chunk_offsets(std::span<std::uint8_t> range, std::uint64_t delta) {
  std::size_t position = 0;
  // Fewer than 8 bytes at the end cannot hold a box header and are left as they are.
  while (range.size() - position >= 8) {
    auto rest = range.subspan(position);
    const std::uint32_t size = read_u32(rest, 0);
    auto type = rest.subspan(4, 4);
    // A box we cannot follow may hide a chunk offset table behind it;
    // skipping it would leave offsets pointing at other bytes.
    if (size < 8 || size > rest.size()) {
      return refuse(fmt::format(
          "faststart cannot follow box type {} size {} inside moov; refusing to corrupt MP4",
          box_type_text(type), size));
    }
    auto box = rest.first(size);
    if (is_walked_container(type)) {
      // The subspan shares memory with `range`, so nested tables are patched in the same buffer.
      if (auto patched = patch_chunk_offsets(box.subspan(8), delta); !patched) return patched;
    } else if (type_is(type, "stco")) {
      if (auto patched = patch_table(box, delta, false); !patched) return patched;
    } else if (type_is(type, "co64")) {
      if (auto patched = patch_table(box, delta, true); !patched) return patched;
    }
    // `size` is at least 8 here, so the loop advances, and at most the rest, so `position` never
    // passes the end.
    position += size;
  }
  return {};
}

MuxResult<void> copy_byte_range(ByteSource& source, BufferedWriter& out, std::uint64_t offset,
                                std::uint64_t length) {
  // Sized to the smaller of the two, so a short range needs no full piece. A length of 150000 is
  // copied as 65536, 65536 and 18928 bytes; a length of 0 copies nothing.
  std::vector<std::uint8_t> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyPiece)));
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyPiece));
    auto chunk = std::span(piece).first(n);
    if (auto read = source.read_exact_at(offset, chunk); !read) {
      return std::unexpected(Mp4MuxError::io(read.error()));
    }
    if (auto written = out.write(chunk); !written) {
      return std::unexpected(Mp4MuxError::io(written.error()));
    }
    offset += n;
    length -= n;
  }
  return {};
}

namespace {

enum class KernelCopy { Done, Unavailable };

// Copies a range from file to file inside the kernel, which saves the trip
// through user memory. Unavailable (nothing copied) where the file systems
// do not offer it; the caller then copies through its buffer.
MuxResult<KernelCopy> kernel_copy(int from, int to, std::uint64_t offset, std::uint64_t length) {
  bool copied_any = false;
  auto in = static_cast<loff_t>(offset);
  while (length > 0) {
    // The call advances `in` itself, while the null output offset makes it write at, and advance,
    // the position of `to`. It may copy less than asked, hence the loop.
    const ssize_t n =
        ::copy_file_range(from, &in, to, nullptr,
                          static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30)), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Once bytes have been copied, the same errors are real failures: falling back would copy
      // the box from its start again and duplicate them.
      if (!copied_any &&
          (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        return KernelCopy::Unavailable;
      }
      return std::unexpected(Mp4MuxError::io({errno, std::system_category()}));
    }
    // The source ended before `length` bytes, so it is shorter than its box scan said.
    if (n == 0) return std::unexpected(Mp4MuxError::io(end_of_file_error()));
    copied_any = true;
    length -= static_cast<std::uint64_t>(n);
  }
  return KernelCopy::Done;
}

}  // namespace

MuxResult<void> write_faststart_copy(ByteSource& source, const std::filesystem::path& temp_path,
                                     std::span<const Mp4TopLevelBox> boxes,
                                     std::optional<std::size_t> ftyp_index, std::size_t moov_index,
                                     std::span<const std::uint8_t> moov) {
  auto file = FileSink::create(temp_path);
  if (!file) return std::unexpected(Mp4MuxError::io(file.error()));
  BufferedWriter out(*file, kFaststartWriteBuffer);
  // Null when the source is not a file; every box then goes through copy_byte_range.
  auto* source_file = dynamic_cast<FileSource*>(&source);
  bool kernel_copy_available = source_file != nullptr;
  auto copy_box = [&](const Mp4TopLevelBox& box) -> MuxResult<void> {
    if (kernel_copy_available && box.size >= kCopyPiece) {
      // The kernel copy bypasses `out`, so bytes still buffered must reach the file first or they
      // would land after this box.
      if (auto flushed = out.flush(); !flushed) {
        return std::unexpected(Mp4MuxError::io(flushed.error()));
      }
      auto copied =
          kernel_copy(source_file->native_handle(), file->native_handle(), box.offset, box.size);
      if (!copied) return std::unexpected(copied.error());
      if (*copied == KernelCopy::Done) return {};
      // One refusal settles it for the remaining boxes too; this box falls through to the buffered
      // copy.
      kernel_copy_available = false;
    }
    return copy_byte_range(source, out, box.offset, box.size);
  };
  if (ftyp_index) {
    if (auto copied = copy_box(boxes[*ftyp_index]); !copied) return copied;
  }
  // Comes from memory, not from the source, whose movie box still has the old offsets.
  if (auto written = out.write(moov); !written) {
    return std::unexpected(Mp4MuxError::io(written.error()));
  }
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    // Only the first ftyp and the chosen moov are skipped; further boxes of those types are copied
    // in their place.
    if (i == moov_index || (ftyp_index && i == *ftyp_index)) continue;
    if (auto copied = copy_box(boxes[i]); !copied) return copied;
  }
  if (auto flushed = out.flush(); !flushed)
    return std::unexpected(Mp4MuxError::io(flushed.error()));
  // Synced and closed before returning, so that the caller's rename never puts an unsynced copy in
  // place of the input.
  if (auto synced = file->sync(); !synced) return std::unexpected(Mp4MuxError::io(synced.error()));
  if (auto closed = file->close(); !closed) return std::unexpected(Mp4MuxError::io(closed.error()));
  return {};
}

MuxResult<std::optional<FaststartLayout>> plan_faststart(ByteSource& source, std::uint64_t length) {
  auto boxes = scan_top_level_boxes(source, length);
  if (!boxes) return std::unexpected(boxes.error());

  auto first = [&](std::string_view code) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < boxes->size(); ++i) {
      if ((*boxes)[i].is(code)) return i;
    }
    return std::nullopt;
  };
  const auto moov_index = first("moov");
  const auto mdat_index = first("mdat");
  const auto ftyp_index = first("ftyp");
  if (!moov_index || !mdat_index) return std::nullopt;
  const Mp4TopLevelBox& moov_box = (*boxes)[*moov_index];
  // The first mdat decides: with the moov already ahead of it there is nothing to do.
  if (moov_box.offset < (*boxes)[*mdat_index].offset) return std::nullopt;

  // Moving ftyp and moov to the front shifts by exactly the moov size only
  // the bytes that lay between the first ftyp and the moov; sample data
  // anywhere else would end up elsewhere than its patched offsets say.
  const std::uint64_t span_start =
      ftyp_index ? (*boxes)[*ftyp_index].offset + (*boxes)[*ftyp_index].size : 0;
  // For example, ftyp at 0 to 32, mdat at 32 to 5032 and a moov of 1000 bytes at 5032 give moov at
  // 32 and mdat at 1032, a shift of 1000. An mdat behind the moov would stay where it was while
  // its entries moved.
  for (const Mp4TopLevelBox& box : *boxes) {
    if (!box.is("mdat")) continue;
    if (box.offset < span_start || box.offset + box.size > moov_box.offset) {
      return refuse("faststart needs every mdat between ftyp and moov; refusing to corrupt MP4");
    }
  }

  std::vector<std::uint8_t> moov(static_cast<std::size_t>(moov_box.size), 0);
  if (auto read = source.read_exact_at(moov_box.offset, moov); !read) {
    return std::unexpected(Mp4MuxError::io(read.error()));
  }
  // A movie box with a 64-bit or to-the-end size cannot be moved as it is.
  if (read_u32(moov, 0) != moov_box.size) {
    return refuse(
        "faststart cannot rewrite a moov box without a 32-bit size; refusing to corrupt MP4");
  }
  if (auto patched = patch_chunk_offsets(std::span(moov).subspan(8), moov_box.size); !patched) {
    return std::unexpected(patched.error());
  }
  return FaststartLayout{std::move(*boxes), ftyp_index, *moov_index, std::move(moov)};
}

MuxResult<void> apply_faststart(const std::filesystem::path& path) {
  auto source = FileSource::open(path);
  if (!source) return std::unexpected(Mp4MuxError::io(source.error()));
  auto length = source->length();
  if (!length) return std::unexpected(Mp4MuxError::io(length.error()));
  auto layout = plan_faststart(*source, *length);
  if (!layout) return std::unexpected(layout.error());
  if (!*layout) return {};

  const std::filesystem::path temp = faststart_temp_path(path);
  if (auto copied = write_faststart_copy(*source, temp, (*layout)->boxes, (*layout)->ftyp_index,
                                         (*layout)->moov_index, (*layout)->moov);
      !copied) {
    // unlink leaves alone a directory that stands in the way.
    ::unlink(temp.c_str());
    return copied;
  }
  // The copy is complete, so the source is no longer needed. The temporary lies in the same
  // directory, which lets rename replace the input in one step.
  source->close();
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    // Taken before unlink, which may overwrite errno.
    auto error = Mp4MuxError::io({errno, std::system_category()});
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace torvex::adapters::recording::muxer
