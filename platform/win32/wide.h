#pragma once
// UTF-16 texts of the wide-character Windows calls.

#include <optional>
#include <string>
#include <string_view>

namespace torvex::platform::win32 {

/// `text` (UTF-8) as UTF-16 code units followed by a terminating 0. Invalid
/// UTF-8 sequences become U+FFFD.
std::u16string to_wide_nul(std::string_view text);

/// `text` as UTF-16 code units without a terminating 0 (a BSTR's units).
std::u16string to_wide(std::string_view text);

/// UTF-16 (up to the first 0, if any) back to UTF-8; unpaired surrogates
/// become U+FFFD.
std::string from_wide(std::u16string_view text);

/// The same, but none when the text holds an unpaired surrogate.
std::optional<std::string> from_wide_strict(std::u16string_view text);

}  // namespace torvex::platform::win32
