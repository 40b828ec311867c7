/*
 * Answers over the command table whether a refresh token is stored, and adds the account commands
 * to the same table.
 */
#include "app/src/auth/auth_commands.h"

#include "app/src/auth/account_commands.h"

namespace torvex::auth {

std::expected<bool, std::string> has_stored_session(AuthState& auth) {
  auto token = auth.load_refresh_token();
  if (!token) return std::unexpected(std::move(token.error()));
  // No stored token is an ordinary false; only a failure to open or read the credential entry
  // becomes an error.
  return token->has_value();
}

void register_auth_commands(dispatch::CommandTable& table) {
  table.add(dispatch::command(
      "auth_has_stored_session", dispatch::Mode::Sync,
      [](AuthState& auth) { return has_stored_session(auth); },
      dispatch::managed<AuthState>("auth")));
  register_account_commands(table);
}

}  // namespace torvex::auth
