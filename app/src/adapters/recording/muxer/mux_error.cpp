/*
 * Builds the texts and error codes behind Mp4MuxError. display joins a prefix chosen by kind to
 * the stored detail, so end_of_file_error passed through io shows as "I/O error: failed to fill
 * whole buffer". io keeps only the message text, so the code's number and category cannot be
 * recovered from the result.
 */
#include "app/src/adapters/recording/muxer/mux_error.h"

#include <fmt/format.h>

namespace torvex::adapters::recording::muxer {
namespace {

class EndOfFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "torvex.mp4.eof"; }
  std::string message(int) const override { return "failed to fill whole buffer"; }
};

class SegmentChangedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "torvex.mp4.segment"; }
  std::string message(int) const override { return "segment changed while the clip was written"; }
};

std::string_view prefix(Mp4MuxError::Kind kind) {
  switch (kind) {
    case Mp4MuxError::Kind::Io:
      return "I/O error: ";
    case Mp4MuxError::Kind::Writer:
      return "MP4 writer error: ";
    case Mp4MuxError::Kind::Unsupported:
      return "muxing unsupported for ";
    case Mp4MuxError::Kind::InvalidMetadata:
      return "invalid MP4 video metadata: ";
    case Mp4MuxError::Kind::InvalidH264:
      return "invalid H.264 elementary stream: ";
    case Mp4MuxError::Kind::InvalidHevc:
      return "invalid HEVC elementary stream: ";
  }
  return "";
}

}  // namespace

Mp4MuxError Mp4MuxError::io(std::error_code code) { return {Kind::Io, code.message()}; }

std::string Mp4MuxError::display() const { return fmt::format("{}{}", prefix(kind_), detail_); }

// Error codes compare equal only when value and category object both match, hence one static
// category shared by all calls. The value is 1 because an error_code of 0 tests as no error.
std::error_code end_of_file_error() {
  static const EndOfFileCategory category;
  return {1, category};
}

std::error_code segment_changed_error() {
  static const SegmentChangedCategory category;
  return {1, category};
}

}  // namespace torvex::adapters::recording::muxer
