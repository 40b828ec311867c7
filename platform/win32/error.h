#pragma once
// Windows error values as the stand-ins report them: an HRESULT and its text.
// The system messages come from a small table of our own that covers the
// codes the stand-ins produce.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::platform::win32 {

using Hresult = std::int32_t;

constexpr Hresult hresult(std::uint32_t bits) { return static_cast<Hresult>(bits); }

inline constexpr Hresult kSOk = 0;
inline constexpr Hresult kENotImpl = hresult(0x80004001);
inline constexpr Hresult kENoInterface = hresult(0x80004002);
inline constexpr Hresult kEPointer = hresult(0x80004003);
inline constexpr Hresult kEFail = hresult(0x80004005);
inline constexpr Hresult kEIllegalMethodCall = hresult(0x8000000E);
inline constexpr Hresult kEAccessDenied = hresult(0x80070005);
inline constexpr Hresult kEOutOfMemory = hresult(0x8007000E);
inline constexpr Hresult kEInvalidArg = hresult(0x80070057);
inline constexpr Hresult kRpcEChangedMode = hresult(0x80010106);
inline constexpr Hresult kDxgiErrorNotFound = hresult(0x887A0002);
inline constexpr Hresult kDxgiErrorUnsupported = hresult(0x887A0004);
inline constexpr Hresult kDxgiErrorNotCurrentlyAvailable = hresult(0x887A0022);
inline constexpr Hresult kDxgiErrorAccessLost = hresult(0x887A0026);
inline constexpr Hresult kMfEInvalidType = hresult(0xC00D36B4);
inline constexpr Hresult kMfEAttributeNotFound = hresult(0xC00D36E6);

/// Win32 error codes (GetLastError) used by the stand-ins.
inline constexpr std::uint32_t kErrorModNotFound = 126;
inline constexpr std::uint32_t kErrorProcNotFound = 127;
inline constexpr std::uint32_t kErrorInvalidThreadId = 1444;

/// HRESULT_FROM_WIN32: 0 stays 0, other codes get the Win32 facility.
constexpr Hresult hresult_from_win32(std::uint32_t code) {
  return code == 0 ? 0 : hresult(0x80070000u | (code & 0xFFFFu));
}

/// The system message of `code` without trailing line breaks, when the
/// table knows one.
std::optional<std::string_view> system_message(Hresult code);

/// The text of a failed I/O operation: "<message> (os error <code>)".
std::string io_error_text(std::uint32_t win32_code);

/// A failed Windows call. Code 0 stands for a call that reported success but
/// handed back nothing.
struct Error {
  Hresult code = kEFail;

  /// The system message, or empty when there is none.
  std::string message() const;
  /// "<message> (0x8007007E)", or "0x8007007E" when there is no message.
  std::string text() const;
  /// The code as eight upper-case hexadecimal digits, without "0x".
  std::string hex() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace torvex::platform::win32
