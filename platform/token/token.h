#pragma once
// Stand-in for process tokens. The SID, elevation and session of a process
// come from its token record in the machine state
// (platform/sim/machine_state.h), keyed by pid and creation time and
// written by whoever launched it (Task Scheduler's RunEx here, the
// elevation prompt later) before the program runs. A process without one
// has the SID of its uid under a fixed machine prefix, session 1, and is
// elevated only when it is this process and platform::elevation says so.
// Root is never elevated for being root.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/process/process.h"
#include "platform/security/security.h"

namespace torvex::platform::token {

using win32::Error;
template <typename T>
using Result = std::expected<T, Error>;

inline constexpr std::uint32_t kTokenQuery = 0x0008;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
/// The TOKEN_USER record ahead of the SID: a pointer and the attributes.
inline constexpr std::uint32_t kTokenUserHeader = 16;
/// The machine's SID prefix for users without a record.
inline constexpr const char* kMachineSidPrefix = "S-1-5-21-1004336348-1177238915-682003330-";

struct Token {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
};

/// OpenProcessToken.
Result<Token> open_process_token(const process::ProcessHandle& process, std::uint32_t access);
/// The token of this process.
Result<Token> current_process_token();

/// GetTokenInformation(TokenUser) without a buffer: the size it needs.
std::uint32_t token_user_size(const Token& token);
/// GetTokenInformation(TokenUser) into `buffer_size` bytes: the SID.
Result<security::Bytes> token_user(const Token& token, std::uint32_t buffer_size);
/// GetTokenInformation(TokenElevation).
Result<bool> token_elevation(const Token& token);

struct TokenRecord {
  std::string sid;
  bool elevated = false;
  std::uint32_t session = 1;
};

/// The record of a process, if its launcher wrote one.
std::optional<TokenRecord> find_record(std::uint32_t pid, std::uint64_t start);
/// Writes the record of a process (replacing an older one of that pid).
std::expected<void, std::string> write_record(std::uint32_t pid, std::uint64_t start,
                                              const TokenRecord& record);

/// The SID of a uid without a record.
std::string uid_sid(std::uint32_t uid);

}  // namespace torvex::platform::token
