#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/"), "=" padding. The
// decoder is strict: padding required and canonical, no white space, no
// prefix.

#include <expected>
#include <string>
#include <string_view>

namespace torvex::commands::library {

/// The decoded bytes, or a text naming the fault: "invalid symbol 'x' at
/// offset N", "invalid length", "invalid last symbol 'x' at offset N" or
/// "invalid padding".
std::expected<std::string, std::string> decode_base64(std::string_view text);

/// The padded text of `bytes`.
std::string encode_base64(std::string_view bytes);

}  // namespace torvex::commands::library
