#pragma once
// What the collector proves before it touches the session pipe: that it is
// the installed copy, that it runs elevated, and that its owner is the very
// process that asked for it, of the same user and session.

#include <expected>
#include <string>

#include "helpers/input-host/src/command_line.h"
#include "platform/process/process.h"
#include "platform/security/security.h"
#include "platform/token/token.h"

namespace torvex::input_host {

using Check = std::expected<void, std::string>;

/// The running image is the protected collector, in a protected folder.
Check verify_collector_location();

/// True when the collector's own token is elevated.
std::expected<bool, std::string> verify_collector_elevated();

/// The owner, opened to wait on it, once it proved to be the requester.
std::expected<platform::process::ProcessHandle, std::string> verify_session_owner(
    const CollectorArgs& args);

std::expected<platform::token::Token, std::string> open_collector_token();

/// The bytes of the token user's SID.
std::expected<platform::security::Bytes, std::string> token_user_sid_bytes(
    const platform::token::Token& token);

/// The three checks in their order; elevation's "no" is an error here.
std::expected<platform::process::ProcessHandle, std::string> run_collector_checks(
    const CollectorArgs& args);

}  // namespace torvex::input_host
