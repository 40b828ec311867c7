#pragma once
// RFC 3339 date-time text: the reader used by the share answer's two
// timestamps and the clip times of `ClipRecord`'s writer.

#include <optional>
#include <string>
#include <string_view>

#include "core/src/json/codec.h"
#include "core/src/json/time_tuple.h"

namespace torvex::records {

/// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; the offset is
/// kept. Nullopt for any text that is not such a date-time.
std::optional<json::TimeTuple> parse_rfc3339(std::string_view text);

/// RFC 3339 text of a time: the fraction only when not zero and without its
/// trailing zeros, "Z" for a zero offset. A time RFC 3339 cannot express (year
/// outside 0..9999, offset beyond 23 hours or with seconds) is written as the
/// whole seconds since 1970-01-01T00:00:00Z instead.
std::string format_timestamp_text(const json::TimeTuple& time);

/// A timestamp that travels as RFC 3339 text instead of a time tuple.
struct Rfc3339Time {
  json::TimeTuple time;
  bool operator==(const Rfc3339Time&) const = default;
};

}  // namespace torvex::records

namespace torvex::json {

template <>
struct Codec<records::Rfc3339Time> {
  /// A non-string fails with "invalid type: <found>, expected an
  /// RFC3339-formatted `OffsetDateTime`".
  static Result<void> read(Reader& r, records::Rfc3339Time& out);
  static void write(Writer& w, const records::Rfc3339Time& v);
};

}  // namespace torvex::json
