#pragma once
// UUID texts: four spellings read (hyphenated, braced, "urn:uuid:", 32
// digits; either case), the lower-case hyphenated form written.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/json/reader.h"

namespace torvex::json {

using UuidBytes = std::array<std::uint8_t, 16>;

/// Parses a UUID text; failures read "UUID parsing failed: <reason>".
Result<UuidBytes> parse_uuid_text(std::string_view text);
/// Lower-case 8-4-4-4-12 form.
std::string format_uuid(const UuidBytes& bytes);

}  // namespace torvex::json
