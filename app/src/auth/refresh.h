#pragma once
// Reactions to two special answers: renewing the access token after a 401
// (one refresh for every request refused at the same moment) and the
// upgrade gate of a 426.

#include <expected>
#include <functional>
#include <string>

#include "app/src/auth/auth_state.h"
#include "app/src/http/message.h"

namespace torvex::auth {

/// A usable access token for a request refused with `refused`, or the text.
void refresh_access_token(AuthState& auth, std::string refused,
                          std::function<void(std::expected<std::string, std::string>)> done);

/// Sets the gate from a 426 answer; always "upgrade_required".
std::string handle_upgrade_required(AuthState& auth, const http::Response& response);

/// The signed-in user from the stored refresh token after a start: the user,
/// none (nothing usable stored), or the text of a restore that could not
/// finish (the stored token stays then).
void restore_session(
    AuthState& auth,
    std::function<void(std::expected<std::optional<records::UserResponse>, std::string>)> done);

}  // namespace torvex::auth
