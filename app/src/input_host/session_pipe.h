#pragma once
// The two trust steps of an input session on the desktop's side: the
// private pipe server that only SYSTEM and this user can open, and the proof
// that the client which connected is the protected collector (same session
// and user, elevated, loaded from the protected installation). Runs on the
// session task; short blocking calls, no lock.

#include <expected>
#include <string>
#include <string_view>

#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/token/token.h"
#include "platform/win32/error.h"

namespace torvex::input_host {

/// The session's pipe server under `pipe_name`.
std::expected<platform::pipe::PipeServer, std::string> create_session_pipe_server(
    std::string_view pipe_name);

/// The connected client's process, once it proved to be the collector.
std::expected<platform::process::ProcessHandle, std::string> verify_collector_client(
    const platform::pipe::PipeServer& pipe);

/// The user SID string of a process's token.
std::expected<std::string, std::string> process_user_sid_string(
    const platform::process::ProcessHandle& process);

/// The token of a process, for queries.
std::expected<platform::token::Token, std::string> open_process_token(
    const platform::process::ProcessHandle& process);

/// The system message followed by the code.
std::string windows_error_text(const platform::win32::Error& error);

}  // namespace torvex::input_host
