/*
 * Answers who a process runs as and whether it is elevated, without holding any system handle. A
 * token is only a pid with a creation time, so each query looks its record up again in the shared
 * machine state. When no record matches, the SID is built from the uid, and elevation can be true
 * only for the current process. Scripted outcomes come first in the query calls, ahead of the
 * lookup. A launcher has to write the record before the process asks, or the fallback answers.
 */
#include "platform/token/token.h"

#include <unistd.h>

#include "platform/elevation/elevation.h"
#include "platform/sim/fail_calls.h"
#include "platform/sim/machine_state.h"

namespace torvex::platform::token {
namespace {

namespace machine = sim::machine;

// Turns a plain Win32 code into the HRESULT that Error carries. Scripted codes bypass this helper
// and go into Error unchanged.
std::unexpected<Error> win32_failure(std::uint32_t code) {
  return std::unexpected(Error{win32::hresult_from_win32(code)});
}

// The SID of a token: its record's, else its uid's.
Result<std::string> token_sid(const Token& token) {
  if (auto record = find_record(token.pid, token.start)) return record->sid;
  auto uid = process::process_uid(token.pid);
  if (!uid) return std::unexpected(uid.error());
  return uid_sid(*uid);
}

}  // namespace

// The account number starts at 1000, so uid 0 ends in 1000 and uid 1000 ends in 2000.
std::string uid_sid(std::uint32_t uid) { return kMachineSidPrefix + std::to_string(1000 + uid); }

// The access mask is ignored. An invalid handle gives code 6; a process that has ended, or whose
// creation time can't be read, gives code 5.
Result<Token> open_process_token(const process::ProcessHandle& process, std::uint32_t) {
  if (auto code = sim::calls::failing("OpenProcessToken")) return std::unexpected(Error{*code});
  if (!process.valid()) return win32_failure(6);
  auto running = process::still_running(process);
  auto start = process::creation_time(process.pid());
  if (!running || !start) return win32_failure(5);
  return Token{process.pid(), *start};
}

Result<Token> current_process_token() {
  const auto pid = process::current_process_id();
  auto start = process::creation_time(pid);
  if (!start) return std::unexpected(start.error());
  return Token{pid, *start};
}

// Zero means that no SID could be found or converted. A 28-byte SID needs 16 + 28 = 44 bytes.
std::uint32_t token_user_size(const Token& token) {
  if (auto scripted = sim::calls::value("TokenUser.size")) {
    return static_cast<std::uint32_t>(*scripted);
  }
  auto sid = token_sid(token);
  if (!sid) return 0;
  auto bytes = security::string_sid_to_sid(*sid);
  return bytes ? kTokenUserHeader + static_cast<std::uint32_t>(bytes->size()) : 0;
}

Result<security::Bytes> token_user(const Token& token, std::uint32_t buffer_size) {
  if (auto code = sim::calls::failing("GetTokenInformation")) return std::unexpected(Error{*code});
  // A user record whose SID has no bytes.
  if (sim::calls::value("TokenUser.empty_sid")) return security::Bytes{};
  auto sid = token_sid(token);
  if (!sid) return std::unexpected(sid.error());
  auto bytes = security::string_sid_to_sid(*sid);
  if (!bytes) return std::unexpected(bytes.error());
  // The size check includes the header although only the SID bytes are returned, which keeps it in
  // step with token_user_size: for a 28-byte SID, 43 fails and 44 passes.
  if (buffer_size < kTokenUserHeader + bytes->size()) {
    return win32_failure(kErrorInsufficientBuffer);
  }
  return std::move(*bytes);
}

Result<bool> token_elevation(const Token& token) {
  if (auto code = sim::calls::failing("GetTokenInformation")) return std::unexpected(Error{*code});
  // A record wins even for the current process; the elevation module is asked only when there is
  // none.
  if (auto record = find_record(token.pid, token.start)) return record->elevated;
  return token.pid == process::current_process_id() && elevation::is_elevated();
}

// Both pid and creation time must match, so a process that reuses a pid doesn't inherit the old
// record. Unreadable state and a malformed list look the same as having no record.
std::optional<TokenRecord> find_record(std::uint32_t pid, std::uint64_t start) {
  auto state = machine::read();
  if (!state) return std::nullopt;
  const auto* list = state->find("tokens");
  if (!list || !list->array_items()) return std::nullopt;
  for (const auto& entry : *list->array_items()) {
    const auto* p = entry.find("pid");
    const auto* s = entry.find("start");
    const auto* sid = entry.find("sid");
    if (!p || !s || !sid || !sid->string() || p->integer() != std::int64_t{pid} ||
        s->integer() != static_cast<std::int64_t>(start)) {
      continue;
    }
    TokenRecord record;
    record.sid = *sid->string();
    if (const auto* e = entry.find("elevated")) record.elevated = e->boolean().value_or(false);
    if (const auto* n = entry.find("session")) {
      record.session = static_cast<std::uint32_t>(n->integer().value_or(1));
    }
    return record;
  }
  return std::nullopt;
}

std::expected<void, std::string> write_record(std::uint32_t pid, std::uint64_t start,
                                              const TokenRecord& record) {
  return machine::update([&](machine::Json& state) {
    auto& list = state["tokens"].items();
    // Drops entries of this pid whatever their creation time, so records of earlier processes with
    // the same pid don't pile up.
    std::erase_if(list, [&](const machine::Json& entry) {
      const auto* p = entry.find("pid");
      return p && p->integer() == std::int64_t{pid};
    });
    auto entry = machine::Json::object();
    entry["pid"] = pid;
    // Uses the same signed cast as the comparison in find_record, so large values still match.
    entry["start"] = static_cast<std::int64_t>(start);
    entry["sid"] = record.sid;
    entry["elevated"] = record.elevated;
    entry["session"] = record.session;
    list.push_back(std::move(entry));
  });
}

}  // namespace torvex::platform::token
