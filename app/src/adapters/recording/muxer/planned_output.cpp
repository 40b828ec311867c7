/*
 * Records an MP4 file as an ordered list of pieces, each pointing at bytes the plan holds itself
 * or at a range of a registered source, and later streams those pieces into a real file. Sources
 * come first, since refer can only match spans inside a view already registered. write and
 * write_reference then extend the list through append, which leaves no gaps, and piece_at relies
 * on that to find the piece for an offset. write_planned_mp4 runs last: it asks for a layout with
 * `moov` ahead of the media, copies ranges through PlanWriter and renames the finished temporary
 * file into place.
 */
#include "app/src/adapters/recording/muxer/planned_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/box_limits.h"
#include "app/src/adapters/recording/muxer/faststart.h"

namespace torvex::adapters::recording::muxer {
namespace {

// Runs at least this long are copied file to file; shorter ones are read
// into the write buffer, where a system call per run would cost more.
constexpr std::uint64_t kKernelCopyMin = 8 * 1024;

// Own bytes up to this long that stand where the source has as many bytes of
// its own (an Annex B start code where its length prefix goes) are written
// over one copy of the whole source run instead of splitting it.
constexpr std::uint64_t kPatchMax = 256;

std::error_code errno_code() { return {errno, std::system_category()}; }

std::unexpected<std::error_code> refuse_write() {
  return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

bool contains(std::span<const std::uint8_t> outer, std::span<const std::uint8_t> inner) {
  // std::less_equal gives a total order even for pointers into unrelated buffers, where the
  // built-in comparison promises no usable result.
  const std::less_equal<const std::uint8_t*> le;
  return le(outer.data(), inner.data()) &&
         le(inner.data() + inner.size(), outer.data() + outer.size());
}

// The ranges of the top-level movie boxes, and everything from a box that
// cannot be followed on.
std::vector<std::pair<std::uint64_t, std::uint64_t>> movie_boxes(
    std::span<const std::uint8_t> bytes) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  const std::uint64_t n = bytes.size();
  std::uint64_t at = 0;
  // Walks the box headers by size. With a 24-byte `ftyp`, a 1000-byte `mdat` and a 500-byte
  // `moov`, the result is the one range {1024, 500}. A size field of 1 means the real size is the
  // 64-bit number after the type, and 0 means the box runs to the end.
  while (n - at >= 8) {
    std::uint64_t size = read_u32(bytes, static_cast<std::size_t>(at));
    std::uint64_t header = 8;
    if (size == 1) {
      if (n - at < 16) break;
      size = read_u64(bytes, static_cast<std::size_t>(at + 8));
      header = 16;
    } else if (size == 0) {
      size = n - at;
    }
    // A size below its own header would stall the walk or misplace the next box, and one past the
    // end cannot be followed. Comparing with `n - at` avoids the overflow that `at + size` could
    // have.
    if (size < header || size > n - at) break;
    if (std::memcmp(bytes.data() + at + 4, "moov", 4) == 0) out.emplace_back(at, size);
    at += size;
  }
  // Reached with 8 or more bytes left only after a break, so this takes in the box that stopped
  // the walk and all that follows it.
  if (at < n && n - at >= 8) out.emplace_back(at, n - at);
  return out;
}

// Fills all of `out` or fails; the descriptor's own position does not move. Data that ends early
// is reported as end_of_file_error instead of a short count.
std::expected<void, std::error_code> pread_exact(int fd, std::uint64_t offset,
                                                 std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(errno_code());
    if (r == 0) return std::unexpected(end_of_file_error());
    got += static_cast<std::size_t>(r);
  }
  return {};
}

/// Bytes written over a copied run, `at` bytes from its start.
struct Patch {
  std::uint64_t at = 0;
  std::span<const std::uint8_t> bytes;
};

std::expected<void, std::error_code> pwrite_exact(int fd, std::uint64_t offset,
                                                  std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(errno_code());
    if (w == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(w);
  }
  return {};
}

/// Writes to a file through a buffer, with file-to-file copies in between.
class PlanWriter {
 public:
  explicit PlanWriter(FileSink& out) : out_(out) { buffer_.reserve(kWriteBuffer); }

  std::expected<void, std::error_code> put(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > kWriteBuffer) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (bytes.size() >= kWriteBuffer) return out_.write(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  /// `length` bytes of the file `fd` from `offset`.
  std::expected<void, std::error_code> copy(int fd, std::uint64_t offset, std::uint64_t length) {
    if (length >= kKernelCopyMin && kernel_copy_) {
      if (auto flushed = flush(); !flushed) return flushed;
      auto copied = kernel_copy(fd, offset, length);
      if (!copied) return std::unexpected(copied.error());
      if (*copied) return {};
      // The refusal is remembered, so later runs skip the attempt. Nothing of this run was
      // written, and the loop below copies it whole from the same offset.
      kernel_copy_ = false;
    }
    while (length > 0) {
      if (buffer_.size() == kWriteBuffer) {
        if (auto flushed = flush(); !flushed) return flushed;
      }
      const std::size_t room = kWriteBuffer - buffer_.size();
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, room));
      const std::size_t at = buffer_.size();
      // The source is read straight into the tail of the buffer, which saves a second copy. If the
      // read fails the tail is cut off again, so the buffer never keeps bytes that were not
      // filled.
      buffer_.resize(at + n);
      if (auto read = pread_exact(fd, offset, std::span(buffer_).subspan(at)); !read) {
        buffer_.resize(at);
        return read;
      }
      offset += n;
      length -= n;
    }
    return {};
  }

  /// As copy, with `patches` then written over the copied bytes. False,
  /// with nothing written, where the run is not copied file to file.
  std::expected<bool, std::error_code> copy_patched(int fd, std::uint64_t offset,
                                                    std::uint64_t length,
                                                    std::span<const Patch> patches) {
    if (length < kKernelCopyMin || !kernel_copy_) return false;
    if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
    // Taken after the flush, so it is the file offset where the run begins. Patch offsets are
    // relative to it.
    auto start = out_.position();
    if (!start) return std::unexpected(start.error());
    auto copied = kernel_copy(fd, offset, length);
    if (!copied) return std::unexpected(copied.error());
    if (!*copied) {
      kernel_copy_ = false;
      return false;
    }
    for (const Patch& patch : patches) {
      // pwrite leaves the file position alone, so it still stands at the end of the run and the
      // next output continues there.
      if (auto w = pwrite_exact(out_.native_handle(), *start + patch.at, patch.bytes); !w) {
        return std::unexpected(w.error());
      }
    }
    return true;
  }

  std::expected<void, std::error_code> flush() {
    if (buffer_.empty()) return {};
    auto written = out_.write(buffer_);
    buffer_.clear();
    return written;
  }

 private:
  // False, with nothing copied, where the file systems do not offer it.
  std::expected<bool, std::error_code> kernel_copy(int fd, std::uint64_t offset,
                                                   std::uint64_t length) {
    bool copied_any = false;
    auto in = static_cast<loff_t>(offset);
    while (length > 0) {
      // The kernel advances `in` itself, while the null output offset makes it use and move the
      // file position of the output. Each call asks for at most 1 GiB; a short count just leads to
      // another round.
      const ssize_t n =
          ::copy_file_range(fd, &in, out_.native_handle(), nullptr,
                            static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30)), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Falling back is possible only while nothing has been copied. After a partial copy the
        // output position has moved, and starting the run again would duplicate bytes, so the
        // error is returned.
        if (!copied_any &&
            (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
          return false;
        }
        return std::unexpected(errno_code());
      }
      if (n == 0) return std::unexpected(end_of_file_error());
      copied_any = true;
      length -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

  FileSink& out_;
  std::vector<std::uint8_t> buffer_;
  bool kernel_copy_ = true;
};

}  // namespace

PlannedOutput::~PlannedOutput() {
  if (open_fd_ >= 0) ::close(open_fd_);
}

// The view serves to recognise spans by address and, for an MP4, to find its movie boxes now. The
// bytes themselves are read later by opening `path`, so the file must still be there, unchanged,
// when the plan is read or copied.
void PlannedOutput::add_file(const std::filesystem::path& path, std::span<const std::uint8_t> view,
                             bool mp4) {
  Source source;
  source.path = path;
  source.match = view;
  if (mp4) source.excluded = movie_boxes(view);
  sources_.push_back(std::move(source));
}

// `owner` keeps the viewed bytes alive as long as the plan holds the source. The empty path is
// what marks a memory source to the reading methods.
void PlannedOutput::add_memory(std::shared_ptr<const void> owner,
                               std::span<const std::uint8_t> view) {
  Source source;
  source.match = view;
  source.memory = view;
  source.owner = std::move(owner);
  sources_.push_back(std::move(source));
}

// Ends address matching for the sources added so far, as their views may go away. The entries
// stay, because pieces refer to sources by index, and `memory` is untouched, so existing pieces
// remain readable.
void PlannedOutput::retire_views() {
  for (Source& source : sources_) source.match = {};
}

// Keeps a single source file open and reuses it while consecutive reads stay in that source. The
// plan owns the descriptor; callers must not close it, and it is valid only until another source
// is opened.
std::expected<int, std::error_code> PlannedOutput::open_source(std::uint32_t source) {
  if (open_source_ == source) return open_fd_;
  if (open_fd_ >= 0) ::close(open_fd_);
  // Cleared before the open, so a failure cannot leave the old source number paired with a
  // descriptor that is gone.
  open_source_.reset();
  open_fd_ = ::open(sources_[source].path.c_str(), O_RDONLY | O_CLOEXEC);
  if (open_fd_ < 0) return std::unexpected(errno_code());
  open_source_ = source;
  return open_fd_;
}

// Binary search for the first piece that ends after `offset`. With pieces covering 0 to 16 and 16
// to 100, offset 16 gives the second one; an offset equal to the plan's size gives end().
std::vector<PlannedOutput::Piece>::iterator PlannedOutput::piece_at(std::uint64_t offset) {
  return std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                          [](std::uint64_t at, const Piece& p) { return at < p.at + p.length; });
}

void PlannedOutput::append(const Piece& piece) {
  if (piece.length == 0) return;
  if (!pieces_.empty()) {
    Piece& last = pieces_.back();
    // A piece that continues the last one in the same source, or in the plan's own bytes, extends
    // it. References to 500 bytes at 1000 and then 500 at 1500 become one piece of 1000 bytes,
    // which can be copied in one run.
    if (last.source == piece.source && last.from + last.length == piece.from) {
      last.length += piece.length;
      size_ += piece.length;
      position_ = size_;
      return;
    }
  }
  pieces_.push_back(piece);
  size_ += piece.length;
  position_ = size_;
}

std::expected<void, std::error_code> PlannedOutput::write(std::span<const std::uint8_t> bytes) {
  if (position_ > size_) return refuse_write();
  // Bytes before the end replace bytes of the plan's own, as a header fixed
  // up after the data is written.
  const std::uint64_t inside = std::min<std::uint64_t>(bytes.size(), size_ - position_);
  if (inside > 0) {
    // Every touched piece is checked before any byte changes, so a write reaching into referenced
    // data is refused without a partial overwrite.
    for (auto it = piece_at(position_); it != pieces_.end() && it->at < position_ + inside; ++it) {
      if (it->source) return refuse_write();
    }
    std::uint64_t at = position_;
    for (auto it = piece_at(position_); it != pieces_.end() && it->at < position_ + inside; ++it) {
      const std::uint64_t from = std::max(at, it->at);
      const std::uint64_t to = std::min(position_ + inside, it->at + it->length);
      std::memcpy(own_.data() + it->from + (from - it->at), bytes.data() + (from - position_),
                  static_cast<std::size_t>(to - from));
      at = to;
    }
    position_ += inside;
  }
  // What passes the end is appended. At size 100 and position 90, a write of 20 bytes replaces 10
  // and appends 10. When `rest` is not empty the position has already reached `size_`, which
  // append depends on.
  const auto rest = bytes.subspan(static_cast<std::size_t>(inside));
  if (rest.empty()) return {};
  const std::uint64_t from = own_.size();
  own_.insert(own_.end(), rest.begin(), rest.end());
  append({size_, rest.size(), std::nullopt, from});
  return {};
}

std::expected<void, std::error_code> PlannedOutput::seek(std::uint64_t offset) {
  if (offset > size_) return refuse_write();
  position_ = offset;
  return {};
}

// A span counts as referable only if it lies wholly inside one source's view; its distance from
// the start of the view is the offset in that source.
std::optional<SinkReference> PlannedOutput::refer(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  // The newest first: memory an older view held may since have been reused.
  for (std::size_t i = sources_.size(); i-- > 0;) {
    const Source& source = sources_[i];
    if (source.match.empty() || !contains(source.match, bytes)) continue;
    const auto offset = static_cast<std::uint64_t>(bytes.data() - source.match.data());
    for (auto [at, length] : source.excluded) {
      // Both ranges are half open, so merely touching a movie box is no overlap. With an overlap
      // the caller gets no reference and has to write the bytes, which stores them in the plan.
      if (offset < at + length && at < offset + bytes.size()) return std::nullopt;
    }
    return SinkReference{static_cast<std::uint32_t>(i), offset, bytes.size()};
  }
  return std::nullopt;
}

std::expected<void, std::error_code> PlannedOutput::write_reference(const SinkReference& ref) {
  // References can only be added at the end; unlike write, this cannot replace anything in the
  // middle.
  if (position_ != size_ || ref.source >= sources_.size()) return refuse_write();
  append({size_, ref.length, ref.source, ref.offset});
  return {};
}

std::expected<void, std::error_code> PlannedOutput::read_exact_at(std::uint64_t offset,
                                                                  std::span<std::uint8_t> out) {
  if (offset > size_ || out.size() > size_ - offset) {
    return std::unexpected(end_of_file_error());
  }
  std::uint64_t at = offset;
  const std::uint64_t end = offset + out.size();
  // Only the first piece may be entered partway. From then on `at` equals the start of the piece,
  // so `from` is simply where that piece begins in its source.
  for (auto it = piece_at(offset); it != pieces_.end() && at < end; ++it) {
    const std::uint64_t to = std::min(end, it->at + it->length);
    const std::uint64_t from = it->from + (at - it->at);
    const auto n = static_cast<std::size_t>(to - at);
    std::uint8_t* into = out.data() + (at - offset);
    if (!it->source) {
      std::memcpy(into, own_.data() + from, n);
    } else if (const Source& source = sources_[*it->source]; source.path.empty()) {
      std::memcpy(into, source.memory.data() + from, n);
    } else {
      auto fd = open_source(*it->source);
      if (!fd) return std::unexpected(fd.error());
      if (auto read = pread_exact(*fd, from, std::span(into, n)); !read) return read;
    }
    at = to;
  }
  return {};
}

// Shortens the plan and never extends it. With pieces 0 to 16 and 16 to 100, a size of 40 trims
// the second to 24 bytes. `own_` is not shortened; later writes go after its current end, so the
// offsets in the remaining pieces stay right.
void PlannedOutput::truncate(std::uint64_t size) {
  if (size >= size_) return;
  auto it = piece_at(size);
  if (it != pieces_.end() && it->at < size) {
    it->length = size - it->at;
    ++it;
  }
  pieces_.erase(it, pieces_.end());
  size_ = size;
  position_ = std::min(position_, size);
}

// Writes the range at the current position of `out`, so successive calls place their ranges one
// after another.
std::expected<void, std::error_code> PlannedOutput::copy_range(std::uint64_t offset,
                                                               std::uint64_t length,
                                                               FileSink& out) {
  auto io = [](std::error_code ec) { return std::unexpected(ec); };
  if (offset > size_ || length > size_ - offset) return io(end_of_file_error());
  PlanWriter writer(out);
  std::vector<Patch> patches;
  std::uint64_t at = offset;
  const std::uint64_t end = offset + length;
  for (auto it = piece_at(offset); it != pieces_.end() && at < end; ++it) {
    const std::uint64_t to = std::min(end, it->at + it->length);
    const std::uint64_t from = it->from + (at - it->at);
    const auto n = static_cast<std::size_t>(to - at);
    std::expected<void, std::error_code> done;
    if (!it->source) {
      done = writer.put(std::span(own_).subspan(static_cast<std::size_t>(from), n));
    } else if (const Source& source = sources_[*it->source]; source.path.empty()) {
      done = writer.put(source.memory.subspan(static_cast<std::size_t>(from), n));
    } else if (auto fd = open_source(*it->source); !fd) {
      done = std::unexpected(fd.error());
    } else {
      // A file run, the short own pieces that take the place of as many
      // source bytes, and the runs that go on after them: one copy.
      std::uint64_t run = n;
      patches.clear();
      auto next = it + 1;
      // Say a run of 20000 bytes starts at 1000 and is followed by 4 own bytes. If the next piece
      // of the same source starts at 21004, those 4 bytes replace exactly 4 source bytes, so they
      // become a patch at 20000 and the run grows over both pieces. The following run must fit
      // wholly inside the requested range.
      while (next != pieces_.end() && next + 1 != pieces_.end() && !next->source &&
             next->length <= kPatchMax && (next + 1)->source == it->source &&
             (next + 1)->from == from + run + next->length &&
             (next + 1)->at + (next + 1)->length <= end) {
        patches.push_back({run, std::span(own_).subspan(static_cast<std::size_t>(next->from),
                                                        static_cast<std::size_t>(next->length))});
        run += next->length + (next + 1)->length;
        next += 2;
      }
      auto patched = patches.empty() ? std::expected<bool, std::error_code>(false)
                                     : writer.copy_patched(*fd, from, run, patches);
      if (!patched) {
        done = std::unexpected(patched.error());
      } else if (*patched) {
        // Steps to the last run the copy covered; the loop's own increment then moves past it.
        // After a refusal only the first run is copied, and its neighbours are handled by the next
        // rounds.
        it = next - 1;
        at = it->at + it->length;
        continue;
      } else {
        done = writer.copy(*fd, from, n);
      }
    }
    if (!done) return io(done.error());
    at = to;
  }
  if (auto flushed = writer.flush(); !flushed) return io(flushed.error());
  return {};
}

// An error as the outer result means the write failed. A value means the file was written, and an
// error inside that value says why `moov` could not be moved to the front.
MuxResult<std::optional<Mp4MuxError>> write_planned_mp4(PlannedOutput& plan,
                                                        const std::filesystem::path& path,
                                                        PlannedCodec codec) {
  auto io = [](std::error_code ec) { return std::unexpected(Mp4MuxError::io(ec)); };
  auto write_failed = [codec](std::error_code ec) {
    return std::unexpected(
        codec == PlannedCodec::H264
            ? Mp4MuxError::writer(fmt::format("failed to write MP4 data: {}", ec.message()))
            : Mp4MuxError::io(ec));
  };
  const std::uint64_t size = *plan.length();
  auto planned = plan_faststart(plan, size);
  std::optional<Mp4MuxError> faststart_error;
  std::optional<FaststartLayout> layout;
  // A failed layout does not stop the save: the plan is then copied in its recorded order. An
  // empty layout without an error leads to the same copy, with nothing to report.
  if (!planned) {
    faststart_error = planned.error();
  } else if (*planned) {
    layout = std::move(**planned);
  }

  const std::filesystem::path temp = faststart_temp_path(path);
  auto file = FileSink::create(temp);
  const bool direct = !file;
  if (direct) {
    // Written where it belongs, as the moov-first rewrite would have left it.
    if (layout) faststart_error = Mp4MuxError::io(file.error());
    layout.reset();
    file = FileSink::create(path);
    if (!file) return io(file.error());
  }
  auto copied = [&]() -> std::expected<void, std::error_code> {
    if (!layout) return plan.copy_range(0, size, *file);
    const auto& boxes = layout->boxes;
    // The order becomes `ftyp`, the `moov` bytes from the layout, then the other boxes as they
    // stood. The loop skips the planned `moov` and `ftyp`, which would otherwise appear twice.
    if (layout->ftyp_index) {
      const Mp4TopLevelBox& ftyp = boxes[*layout->ftyp_index];
      if (auto c = plan.copy_range(ftyp.offset, ftyp.size, *file); !c) return c;
    }
    if (auto w = file->write(layout->moov); !w) return w;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (i == layout->moov_index || (layout->ftyp_index && i == *layout->ftyp_index)) continue;
      if (auto c = plan.copy_range(boxes[i].offset, boxes[i].size, *file); !c) return c;
    }
    return {};
  }();
  MuxResult<void> written;
  if (!copied) written = write_failed(copied.error());
  // The bytes reach the disk before the name does: a crash leaves the old
  // file or the whole new one.
  if (written) {
    if (auto synced = file->sync(); !synced) written = io(synced.error());
  }
  // Closing comes before the rename, so an error reported only at close still keeps the temporary
  // file from taking the final name. An earlier error is kept over a later one.
  auto closed = file->close();
  if (written && !closed) written = io(closed.error());
  if (written && !direct && std::rename(temp.c_str(), path.c_str()) != 0)
    written = io(errno_code());
  if (!written) {
    if (!direct) ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }
  return faststart_error;
}

}  // namespace torvex::adapters::recording::muxer
