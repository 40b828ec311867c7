#pragma once
// The error of the Media Foundation encoder path, its display and debug
// texts, and the texts that name a failed set-up step and an encoder
// candidate's class.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/dxgi/dxgi.h"
#include "platform/win32/error.h"

namespace torvex::adapters::recording::native_encoder {

/// "DXGI_FORMAT(87)".
std::string dxgi_format_text(std::uint32_t format);

class MfHotEncoderError {
 public:
  struct Runtime {
    std::string text;
  };
  struct Windows {
    platform::win32::Error error;
  };
  struct Io {
    std::error_code error;
  };
  struct InputTextureMismatch {
    std::uint32_t input_width = 0;
    std::uint32_t input_height = 0;
    std::uint32_t input_format = 0;
    std::uint32_t expected_width = 0;
    std::uint32_t expected_height = 0;
    std::uint32_t expected_format = 0;
  };
  using Variant = std::variant<Runtime, Windows, Io, InputTextureMismatch>;

  /// Any one variant converts implicitly.
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  MfHotEncoderError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }

  /// The text callers show.
  std::string display() const;
  /// The variant and its payload, for logs.
  std::string debug() const;
  /// The Windows error behind a `Windows` error.
  const platform::win32::Error* windows_cause() const;
  /// The I/O error behind an `Io` error.
  std::optional<std::error_code> io_cause() const;

 private:
  Variant value_;
};

/// A Windows error as it stands.
MfHotEncoderError windows(const platform::win32::Error& error);

/// Runtime "Media Foundation encoder setup failed at <stage>: <error text>
/// (0x<code>)".
MfHotEncoderError mf_setup_error(std::string_view stage, const platform::win32::Error& error);

/// Which kind of transform an encoder candidate is.
struct MfCandidateClass {
  enum class Kind : std::uint8_t { Software, Hardware };
  Kind kind = Kind::Software;
  /// The capture adapter a hardware transform belongs to.
  platform::dxgi::Luid adapter_luid;

  static MfCandidateClass software() { return {}; }
  static MfCandidateClass hardware(platform::dxgi::Luid luid) { return {Kind::Hardware, luid}; }
};

/// "software", or "hardware for capture adapter 0x<LUID in lower-case hex>".
std::string candidate_class_text(const MfCandidateClass& candidate);

}  // namespace torvex::adapters::recording::native_encoder
