/*
 * Answers account name lookups from the "accounts" list in the shared machine state, to which
 * add_account appends. SIDs are kept as text and turned into binary only at lookup, so a malformed
 * one shows up there and not when it is added.
 */
#include "platform/security/accounts.h"

#include "platform/sim/fail_calls.h"
#include "platform/sim/machine_state.h"

namespace torvex::platform::security {
namespace {

// Folds only A to Z, so "Admin" equals "ADMIN", while bytes outside ASCII must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<Bytes, Error> lookup_account_name(std::string_view name) {
  // The scripted failure comes first, so it applies even to names in the table.
  if (auto code = sim::calls::failing("LookupAccountNameW")) return std::unexpected(Error{*code});
  auto state = sim::machine::read();
  if (!state) return std::unexpected(win32_error(kErrorNoneMapped));
  if (const auto* list = state->find("accounts"); list && list->array_items()) {
    for (const auto& entry : *list->array_items()) {
      const auto* n = entry.find("name");
      const auto* sid = entry.find("sid");
      // Entries lacking a text name or SID are skipped, and the first match wins, so a later
      // duplicate has no effect.
      if (n && n->string() && sid && sid->string() && same_name(*n->string(), name)) {
        return string_sid_to_sid(*sid->string());
      }
    }
  }
  return std::unexpected(win32_error(kErrorNoneMapped));
}

std::expected<void, std::string> add_account(std::string_view name, std::string_view sid) {
  return sim::machine::update([&](sim::machine::Json& state) {
    auto entry = sim::machine::Json::object();
    entry["name"] = std::string(name);
    entry["sid"] = std::string(sid);
    state["accounts"].items().push_back(std::move(entry));
  });
}

}  // namespace torvex::platform::security
