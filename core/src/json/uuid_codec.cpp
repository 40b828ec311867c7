#include "core/src/json/uuid_codec.h"

#include "core/src/json/uuid_text.h"

namespace torvex::json {

Result<void> Codec<base::Uuid>::read(Reader& r, base::Uuid& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::String) return invalid_type(r, "a formatted UUID string");
  auto text = r.read_string();
  if (!text) return std::unexpected(text.error());
  auto bytes = parse_uuid_text(*text);
  if (!bytes) return std::unexpected(bytes.error());
  out.bytes = *bytes;
  return {};
}

// Formatted here rather than through Uuid::to_string so the JSON core links
// without the rest of base.
void Codec<base::Uuid>::write(Writer& w, const base::Uuid& v) {
  w.string_value(format_uuid(v.bytes));
}

}  // namespace torvex::json
