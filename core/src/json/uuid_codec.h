#pragma once
// UUIDs in records: a JSON string in any of the four spellings that
// uuid_text.h reads, written back lower-case hyphenated.

#include "core/src/base/uuid.h"
#include "core/src/json/codec.h"

namespace torvex::json {

template <>
struct Codec<base::Uuid> {
  /// Anything but a string: "invalid type: <found>, expected a formatted
  /// UUID string"; a bad text: "UUID parsing failed: <reason>".
  static Result<void> read(Reader& r, base::Uuid& out);
  static void write(Writer& w, const base::Uuid& v);
};

}  // namespace torvex::json
