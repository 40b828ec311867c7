#pragma once
// Stand-in for LookupAccountNameW on the local system: the "accounts" table
// of the machine state (platform/sim/machine_state.h), names compared
// without ASCII case as Windows does. A name not in the table maps to no
// SID (ERROR_NONE_MAPPED). Scripted failure: "LookupAccountNameW".

#include <expected>
#include <string>
#include <string_view>

#include "platform/security/security.h"

namespace torvex::platform::security {

/// The SID of the account `name`.
std::expected<Bytes, Error> lookup_account_name(std::string_view name);

/// Adds an account to the table (for tests and tools).
std::expected<void, std::string> add_account(std::string_view name, std::string_view sid);

}  // namespace torvex::platform::security
