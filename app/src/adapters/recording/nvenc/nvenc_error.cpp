/*
 * Turns the errors of a recording's NVENC session into display text and carries over errors from
 * the NVENC layer. Runtime and Nvenc values are handed back to the layer for their text, so both
 * levels word them alike, and the other variants are worded here.
 */
#include "app/src/adapters/recording/nvenc/nvenc_error.h"

#include <fmt/format.h>

namespace torvex::adapters::recording::nvenc {
namespace {

// Merges one lambda per variant into a single visitor, so a variant without a lambda fails to
// compile.
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};

}  // namespace

// Each alternative of the layer's error must also be convertible to this Variant.
NvencEncoderError::NvencEncoderError(const ::torvex::nvenc::NvencEncoderError& layer)
    : value_(std::visit([](const auto& v) -> Variant { return v; }, layer.value())) {}

std::string NvencEncoderError::display() const {
  return std::visit(
      Overload{
          [](const Runtime& e) { return ::torvex::nvenc::NvencEncoderError(e).display(); },
          [](const Nvenc& e) { return ::torvex::nvenc::NvencEncoderError(e).display(); },
          [](const Windows& e) { return "Windows API error: " + e.error.text(); },
          [](const Io& e) { return "I/O error: " + e.error.message(); },
          [](const InputSizeMismatch& e) {
            return fmt::format(
                "NVENC input texture is {}x{}, expected {}x{}; refusing to crop or encode "
                "source-sized frames",
                e.input_width, e.input_height, e.expected_width, e.expected_height);
          },
          [](const UndecodableSegmentStart& e) {
            return fmt::format("NVENC {} RAM segment is not independently decodable: {}", e.codec,
                               e.reason);
          },
      },
      value_);
}

std::string segment_codec_word(std::uint8_t codec) {
  switch (codec) {
    case 0:
    case 1:
      return "H264";
    case 2:
      return "Hevc";
    // Values above 2 count as AV1.
    default:
      return "Av1";
  }
}

}  // namespace torvex::adapters::recording::nvenc
