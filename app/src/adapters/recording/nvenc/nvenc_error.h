#pragma once
// The error of the recording's NVENC session and its display texts. The
// loader and API variants are the NVENC layer's own; this type adds the
// session's I/O, input-size and segment-start failures.

#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "nvenc/error.h"
#include "platform/win32/error.h"

namespace torvex::adapters::recording::nvenc {

class NvencEncoderError {
 public:
  using Runtime = ::torvex::nvenc::NvencEncoderError::Runtime;
  using Nvenc = ::torvex::nvenc::NvencEncoderError::Nvenc;
  struct Windows {
    platform::win32::Error error;
  };
  struct Io {
    std::error_code error;
  };
  struct InputSizeMismatch {
    std::uint32_t input_width = 0;
    std::uint32_t input_height = 0;
    std::uint32_t expected_width = 0;
    std::uint32_t expected_height = 0;
  };
  struct UndecodableSegmentStart {
    /// "H264", "Hevc" or "Av1".
    std::string codec;
    std::string reason;
  };
  using Variant =
      std::variant<Runtime, Nvenc, Windows, Io, InputSizeMismatch, UndecodableSegmentStart>;

  /// Any one variant converts implicitly.
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  NvencEncoderError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design
  /// The NVENC layer's error keeps its variant.
  NvencEncoderError(const ::torvex::nvenc::NvencEncoderError& layer);  // NOLINT: implicit

  const Variant& value() const { return value_; }
  /// The text callers show ("NVENC API error: InvalidVersion", ...).
  std::string display() const;

 private:
  Variant value_;
};

/// "H264", "Hevc" or "Av1" for a `VideoCodecPreference` value (0 is H.264).
std::string segment_codec_word(std::uint8_t codec);

}  // namespace torvex::adapters::recording::nvenc
