#pragma once
// UTF-8 checks shared by the reader (strings must be UTF-8) and the path
// writer (a path that is not UTF-8 cannot be written).

#include <cstddef>
#include <string_view>

namespace torvex::json {

/// Length of the well-formed UTF-8 sequence starting at `p` (1 to 4), or 0
/// when the bytes there are not one (overlong forms and surrogates included).
std::size_t utf8_sequence_length(const char* p, const char* end);

bool is_valid_utf8(std::string_view text);

}  // namespace torvex::json
