/*
 * Stores segment bytes either in a growing memory buffer or in a file opened for binary writing,
 * with file failures reported as error codes. Once the file is closed, further appends to it fail.
 */
#include "app/src/adapters/recording/native_encoder/segment_sink.h"

#include <cerrno>
#include <memory>
#include <utility>

namespace torvex::adapters::recording::native_encoder {

std::expected<void, std::error_code> MemorySegmentSink::append(
    std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

// Leaves an empty buffer behind, so later appends start afresh.
std::vector<std::uint8_t> MemorySegmentSink::take() { return std::exchange(bytes_, {}); }

std::expected<std::unique_ptr<FileSegmentSink>, std::error_code> FileSegmentSink::create(
    const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::unique_ptr<FileSegmentSink>(new FileSegmentSink(file));
}

// The result is dropped here, so a caller that must learn of a failed final flush has to call
// close itself first.
FileSegmentSink::~FileSegmentSink() { (void)close(); }

std::expected<void, std::error_code> FileSegmentSink::append(std::span<const std::uint8_t> bytes) {
  if (!file_) {
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

std::expected<void, std::error_code> FileSegmentSink::close() {
  if (!file_) {
    return {};
  }
  // The handle is cleared before the outcome is known, since fclose ends the stream even when it
  // fails; a second close then does nothing.
  const int failed = std::fclose(std::exchange(file_, nullptr));
  if (failed != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

}  // namespace torvex::adapters::recording::native_encoder
