#pragma once
// The sign-in, session, linked-account and account commands. Each answers
// through its reply once the cloud service has; none returns a token.

#include "app/src/dispatch/dispatcher.h"

namespace torvex::auth {

inline constexpr std::string_view kNoSignInWaitingText =
    "No sign-in is waiting for this link. Start signing in again.";
inline constexpr std::string_view kNoLinkWaitingText =
    "No account link is waiting for this provider. Start linking again.";

void register_account_commands(dispatch::CommandTable& table);

}  // namespace torvex::auth
