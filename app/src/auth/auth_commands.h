#pragma once
// The account commands that only read the session's stored state.

#include <expected>
#include <string>

#include "app/src/auth/auth_state.h"
#include "app/src/dispatch/dispatcher.h"

namespace torvex::auth {

/// Whether a refresh token is stored (the token itself is dropped).
std::expected<bool, std::string> has_stored_session(AuthState& auth);

/// `auth_has_stored_session` (synchronous).
void register_auth_commands(dispatch::CommandTable& table);

}  // namespace torvex::auth
