/*
 * Serves exact-range reads from a POSIX file descriptor or from borrowed memory, with the same
 * end-of-file error when the range is not fully there. File reads name their offset on each call
 * and so leave no position behind. A FileSource owns its descriptor, and -1 marks one that has
 * been closed or moved from.
 */
#include "app/src/adapters/recording/muxer/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer {
namespace {

// Has to run straight after the failing call, before anything else can change errno.
std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

}  // namespace

std::expected<FileSource, std::error_code> FileSource::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return FileSource(fd);
}

FileSource::FileSource(FileSource&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is released before the new one is taken over, or it would leak.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileSource::~FileSource() { close(); }

void FileSource::close() {
  // The member becomes -1 before the system call, so closing again or destroying later does
  // nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, std::error_code> FileSource::read_exact_at(std::uint64_t offset,
                                                               std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // `off_t` is signed, so a larger offset would turn negative in the cast.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(end_of_file_error());
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::unexpected(end_of_file_error());
    // pread may return fewer bytes than asked, so the loop carries on with the rest.
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<std::uint64_t, std::error_code> FileSource::length() {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::error_code> MemorySource::read_exact_at(std::uint64_t offset,
                                                                 std::span<std::uint8_t> out) {
  // The first test keeps the subtraction in the second from wrapping.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
    return std::unexpected(end_of_file_error());
  }
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

}  // namespace torvex::adapters::recording::muxer
