#pragma once
// An output file laid out in memory before any of it is written: pieces of
// its own bytes (headers, tables, audio made at save time) and references to
// ranges of the input files it copies sample data from. Edits and the
// moov-first move then work on the plan, and the file is written once, the
// long runs of kept sample data copied file to file in the kernel where the
// file system offers it. Memory holds only the plan's own bytes and a short
// list of runs, however large the output.
//
// Owned by one thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/src/adapters/recording/muxer/byte_source.h"
#include "app/src/adapters/recording/muxer/mux_error.h"
#include "app/src/adapters/recording/muxer/output_sink.h"

namespace torvex::adapters::recording::muxer {

class PlannedOutput final : public OutputSink, public ByteSource {
 public:
  PlannedOutput() = default;
  PlannedOutput(const PlannedOutput&) = delete;
  PlannedOutput& operator=(const PlannedOutput&) = delete;
  ~PlannedOutput() override;

  /// Bytes later written from `view` (the file at `path` as read) are taken
  /// by reference to the file, which is read again when the plan is written.
  /// An MP4's top-level movie boxes are left out: readers patch them in
  /// memory. The view is only compared with, never read.
  void add_file(const std::filesystem::path& path, std::span<const std::uint8_t> view,
                bool mp4 = true);
  /// As add_file for bytes that are only in memory; `owner` (or the caller)
  /// keeps them until the plan is written.
  void add_memory(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view);
  /// Bytes written from now on are no longer matched with the views added so
  /// far, whose memory may be reused; what was taken stays valid.
  void retire_views();

  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::error_code> seek(std::uint64_t offset) override;
  std::expected<std::uint64_t, std::error_code> position() override { return position_; }
  std::optional<SinkReference> refer(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::error_code> write_reference(const SinkReference& ref) override;

  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) override;
  std::expected<std::uint64_t, std::error_code> length() override { return size_; }

  /// Drops everything from `size` on; the position moves there if it was past it.
  void truncate(std::uint64_t size);
  /// Writes [offset, offset + length) of the plan at `out`'s position.
  std::expected<void, std::error_code> copy_range(std::uint64_t offset, std::uint64_t length,
                                                  FileSink& out);

 private:
  struct Source {
    /// Empty for bytes in memory.
    std::filesystem::path path;
    /// What written bytes are matched with; empty once retired.
    std::span<const std::uint8_t> match;
    /// The bytes in memory, for a source without a file.
    std::span<const std::uint8_t> memory;
    std::shared_ptr<const void> owner;
    /// View ranges never referred to (the movie boxes).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> excluded;
  };
  /// `length` bytes at output offset `at`: of `own_` from `from`, or of
  /// source `source` from `from`.
  struct Piece {
    std::uint64_t at = 0;
    std::uint64_t length = 0;
    std::optional<std::uint32_t> source;
    std::uint64_t from = 0;
  };

  void append(const Piece& piece);
  /// The open descriptor of a file source; one is kept at a time.
  std::expected<int, std::error_code> open_source(std::uint32_t source);
  /// The first piece that ends after `offset`.
  std::vector<Piece>::iterator piece_at(std::uint64_t offset);

  std::vector<Source> sources_;
  std::optional<std::uint32_t> open_source_;
  int open_fd_ = -1;
  std::vector<Piece> pieces_;
  std::vector<std::uint8_t> own_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

/// Writes `plan` to `path` as ftyp, moov, then its other boxes when it can be
/// moved moov-first, through a temporary beside it (the moov-first rewrite's)
/// that is flushed to the disk and renamed over `path`. The error of the
/// moov-first move, when it had to be left out, is returned for the caller
/// to log; the plan is then written as it is laid out, straight to `path`
/// if the temporary cannot be created. A failure leaves no temporary.
///
/// `H264` words a failed write of the data as the H.264 box writer does; the
/// other failures are Io.
enum class PlannedCodec : std::uint8_t { H264, Hevc };
MuxResult<std::optional<Mp4MuxError>> write_planned_mp4(PlannedOutput& plan,
                                                        const std::filesystem::path& path,
                                                        PlannedCodec codec);

}  // namespace torvex::adapters::recording::muxer
