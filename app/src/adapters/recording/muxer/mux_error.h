#pragma once
// Mp4MuxError: the one error value of every MP4 tool. Its display text is what
// the clip save, the trim command and the tools' log events show.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace torvex::adapters::recording::muxer {

/// Log target of every MP4 tool.
inline constexpr std::string_view kLogTarget = "torvex_desktop_lib::adapters::recording::muxer";

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

class Mp4MuxError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Writer,
    Unsupported,
    InvalidMetadata,
    InvalidH264,
    InvalidHevc,
  };

  Mp4MuxError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static Mp4MuxError io(std::error_code code);
  static Mp4MuxError writer(std::string text) { return {Kind::Writer, std::move(text)}; }
  static Mp4MuxError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static Mp4MuxError invalid_metadata(std::string text) {
    return {Kind::InvalidMetadata, std::move(text)};
  }
  static Mp4MuxError invalid_h264(std::string text) { return {Kind::InvalidH264, std::move(text)}; }
  static Mp4MuxError invalid_hevc(std::string text) { return {Kind::InvalidHevc, std::move(text)}; }

  Kind kind() const { return kind_; }
  /// The text after the variant's prefix.
  const std::string& detail() const { return detail_; }
  /// Prefix and detail, e.g. "I/O error: No such file or directory".
  std::string display() const;

 private:
  Kind kind_;
  std::string detail_;
};

template <typename T>
using MuxResult = std::expected<T, Mp4MuxError>;

/// The error a read reports when the data ends before the request is filled.
std::error_code end_of_file_error();

/// A segment that read differently the second time (it changed on disk).
std::error_code segment_changed_error();

}  // namespace torvex::adapters::recording::muxer
