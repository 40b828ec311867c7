/*
 * Puts bytes into a file descriptor and gathers small writes ahead of any sink. FileSink turns
 * each failed system call into an error code taken from errno, and a descriptor of -1 marks a sink
 * that was closed or moved from. BufferedWriter keeps bytes in order by emptying its buffer before
 * anything goes past it, so its owner must call flush before seeking or closing the sink
 * underneath.
 */
#include "app/src/adapters/recording/muxer/output_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace torvex::adapters::recording::muxer {
namespace {

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

}  // namespace

std::expected<FileSink, std::error_code> FileSink::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  return FileSink(fd);
}

FileSink::FileSink(FileSink&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileSink& FileSink::operator=(FileSink&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::error_code> FileSink::write(std::span<const std::uint8_t> bytes) {
  // The kernel may accept fewer bytes than asked, so the span shrinks by what was taken until
  // nothing is left. An interrupted call is simply repeated.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // No progress counts as an error; otherwise the loop could spin forever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> FileSink::seek(std::uint64_t offset) {
  // off_t is signed, so a larger offset would turn negative in the cast.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

std::expected<std::uint64_t, std::error_code> FileSink::position() {
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return last_error();
  return static_cast<std::uint64_t>(at);
}

std::expected<void, std::error_code> FileSink::sync() {
  if (::fsync(fd_) != 0) return last_error();
  return {};
}

std::expected<void, std::error_code> FileSink::close() {
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // The descriptor is gone even when close reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

BufferedWriter::BufferedWriter(OutputSink& sink, std::size_t capacity)
    : sink_(sink), capacity_(capacity) {
  buffer_.reserve(capacity);
}

std::expected<void, std::error_code> BufferedWriter::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  // The buffer is empty here: either the flush above ran, or nothing was buffered and `bytes` is
  // exactly `capacity_` long.
  if (bytes.size() >= capacity_) return sink_.write(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, std::error_code> BufferedWriter::write_referring(
    std::span<const std::uint8_t> bytes) {
  auto ref = sink_.refer(bytes);
  if (!ref) return write(bytes);
  // Buffered bytes come earlier in the output, so they must reach the sink before the reference
  // does.
  if (auto flushed = flush(); !flushed) return flushed;
  return sink_.write_reference(*ref);
}

std::expected<void, std::error_code> BufferedWriter::flush() {
  if (buffer_.empty()) return {};
  auto written = sink_.write(buffer_);
  // A failed write leaves the sink in an unknown state; the buffer is dropped
  // either way so a later flush cannot write the same bytes twice.
  buffer_.clear();
  return written;
}

}  // namespace torvex::adapters::recording::muxer
