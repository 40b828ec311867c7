/*
 * Finds one keyed JSON argument in a request and words the error texts of failed extraction. The
 * name check comes first, then the payload kind, then the lookup, so a bytes payload is refused
 * even for an optional key.
 */
#include "app/src/dispatch/params.h"

namespace torvex::dispatch {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

Extracted<const json::Value*> keyed_member(const Call& call, std::string_view key, bool optional) {
  if (key.empty() && !optional) {
    return std::unexpected(fmt::format(
        "command {} has an argument with no name with a non-optional value", call.command));
  }
  const json::Value* payload = call.request.json();
  if (!payload) {
    return std::unexpected(invalid_args(
        call.command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    call.command, key)));
  }
  // find() answers nullptr for a payload that is not an object too.
  const json::Value* member = payload->find(key);
  // A required key skips this line, so its explicit null is returned as a member and the typed
  // conversion decides whether null fits.
  if (optional && (!member || member->is_null())) return nullptr;
  if (!member) {
    return std::unexpected(invalid_args(
        call.command, key, fmt::format("command {} missing required key {}", call.command, key)));
  }
  return member;
}

}  // namespace torvex::dispatch
