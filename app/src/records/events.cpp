/*
 * Builds the small event payloads that have no record type of their own. Each helper fills a
 * FreePayload through chained `set` calls, and `text` then writes the collected value as JSON.
 */
#include "app/src/records/events.h"

#include "core/src/json/writer.h"

namespace torvex::records {

FreePayload& FreePayload::set(std::string_view key, std::string_view text) {
  value_[key] = json::Value(text);
  return *this;
}

// A bare string literal would convert to bool in preference to string_view, so the class's `const
// char*` overload is what keeps literals as text instead of `true`.
FreePayload& FreePayload::set(std::string_view key, bool flag) {
  value_[key] = json::Value(flag);
  return *this;
}

std::string FreePayload::text() const { return json::write(value_); }

FreePayload recording_error_payload(std::string_view error, std::string_view game) {
  FreePayload p;
  p.set("error", error).set("game", game);
  return p;
}

FreePayload needs_admin_payload(std::string_view game) {
  FreePayload p;
  p.set("game", game);
  return p;
}

FreePayload window_visibility_payload(std::string_view reason, bool visible) {
  FreePayload p;
  p.set("reason", reason).set("visible", visible);
  return p;
}

}  // namespace torvex::records
