/*
 * Sends a file as an HTTP body: value_type owns the descriptor and the size taken at open, and the
 * writer reads blocks from it until that many bytes are out. init() must run before get(), which
 * overwrites the same block each time, so a returned buffer is good only until the next call.
 */
#include "app/src/bridge/asset_file_body.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>

namespace torvex::bridge {

AssetFileBody::value_type::~value_type() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps one owner.
AssetFileBody::value_type::value_type(value_type&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

AssetFileBody::value_type& AssetFileBody::value_type::operator=(value_type&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool AssetFileBody::value_type::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  // Read once from start to end: a larger read-ahead.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Replaced only after the new file is open and measured, so a failed open() keeps the old one.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

void AssetFileBody::writer::init(boost::system::error_code& ec) {
  // A small file takes no more than its own size.
  block_size_ = static_cast<std::size_t>(std::min<std::uint64_t>(body_.size_, kAssetBlock));
  if (block_size_ > 0) block_.reset(new char[block_size_]);
  ec = {};
}

boost::optional<std::pair<AssetFileBody::writer::const_buffers_type, bool>>
AssetFileBody::writer::get(boost::system::error_code& ec) {
  // With full reads, 2.5 MiB goes out as 1, 1 and 0.5 MiB. An empty file gives 0 at once.
  auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(body_.size_ - sent_, block_size_));
  if (wanted == 0) {
    ec = {};
    return boost::none;
  }
  ssize_t n;
  do {
    n = ::pread(body_.fd_, block_.get(), wanted, static_cast<off_t>(sent_));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return boost::none;
  }
  // The file was cut after its size was announced.
  if (n == 0) {
    ec = boost::beast::http::error::short_read;
    return boost::none;
  }
  // Advances by what was read, so a short read just continues from there.
  sent_ += static_cast<std::uint64_t>(n);
  ec = {};
  return {{const_buffers_type(block_.get(), static_cast<std::size_t>(n)), sent_ < body_.size_}};
}

}  // namespace torvex::bridge
