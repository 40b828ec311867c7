#pragma once
// The body of a whole-file /asset answer: the file read in large blocks into
// one buffer kept for the whole answer. Beast's own file body reads 4 KiB a
// time, which holds a loopback fetch to about 100 MB/s. Used on the strand of
// the connection that sends it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

namespace torvex::bridge {

/// The most read from the file for one piece of the answer, which is also
/// the memory one answer holds.
inline constexpr std::size_t kAssetBlock = 1024 * 1024;

struct AssetFileBody {
  class writer;

  class value_type {
   public:
    value_type() = default;
    ~value_type();
    value_type(value_type&& other) noexcept;
    value_type& operator=(value_type&& other) noexcept;

    /// Opens `path` for reading and takes its size; false when it cannot.
    bool open(const std::filesystem::path& path);
    std::uint64_t size() const { return size_; }

   private:
    friend class writer;
    int fd_ = -1;
    std::uint64_t size_ = 0;
  };

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <class Header>
    writer(const Header&, value_type& body) : body_(body) {}

    void init(boost::system::error_code& ec);
    /// The next block. A file that ends before its size, or a read that
    /// fails, is an error: the answer is cut off, never sent short.
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec);

   private:
    value_type& body_;
    std::unique_ptr<char[]> block_;
    std::size_t block_size_ = 0;
    std::uint64_t sent_ = 0;
  };
};

}  // namespace torvex::bridge
