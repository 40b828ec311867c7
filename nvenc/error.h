#pragma once
// Errors of the NVENC layer: the runtime loader's failures and the encoder's
// error with its display texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtimes/nvenc_abi.h"
#include "platform/win32/error.h"

namespace torvex::nvenc {

/// "NoDevice" ... "NeedMoreOutput" for statuses 1 to 26; "Unknown(<n>)" for
/// anything else.
std::string status_name(NvencStatus status);

/// A failed step of loading the runtime library.
struct LoaderError {
  /// "LoadLibraryExW failed", "GetProcAddress failed", or either with ", but
  /// system did not report the error".
  std::string text;
  /// The system error behind it, when the system reported one.
  std::optional<platform::win32::Error> cause;
};

class NvencEncoderError {
 public:
  struct Runtime {
    std::string text;
  };
  struct Nvenc {
    NvencStatus status = 0;
  };
  using Variant = std::variant<Runtime, Nvenc>;

  /// Any one variant converts implicitly.
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  NvencEncoderError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }
  /// "NVENC runtime error: <text>" or "NVENC API error: <status name>".
  std::string display() const;

 private:
  Variant value_;
};

}  // namespace torvex::nvenc
