/*
 * Settles who the collector is and whom it serves before a session starts. run_collector_checks
 * goes through location, elevation and owner and stops at the first failure, whose text becomes
 * the session's end. What it hands back is the handle opened on the owner, so the process that
 * passed the checks is the very one the session keeps watching, even if the PID is used again
 * later.
 */
#include "helpers/input-host/src/checks.h"

#include <filesystem>
#include <system_error>

#include "core/src/input_host/windows/persistent/installation.h"

namespace torvex::input_host {
namespace proc = platform::process;
namespace tok = platform::token;
namespace persistent = input_host::persistent;
namespace {

std::unexpected<std::string> failed(const char* what, const platform::win32::Error& error) {
  return std::unexpected(std::string(what) + error.text());
}

// Component by component, letter case significant.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    if (i->native() != j->native()) return false;
  }
  // Both paths must end together; otherwise a path would match a longer one that merely begins
  // with it, as /a/b does /a/b/c.
  return i == a.end() && j == b.end();
}

}  // namespace

Check verify_collector_location() {
  if (auto ok = persistent::verify_protected_installation(); !ok) return ok;
  auto installed = persistent::protected_collector_path();
  if (!installed) return std::unexpected(installed.error());
  auto image = proc::module_file_name();
  if (!image) return failed("cannot resolve collector path: ", image.error());
  std::error_code ec;
  // With an error code argument is_regular_file doesn't throw: a file that can't be examined
  // counts as not regular and is refused.
  if (!same_path(*image, *installed) || !std::filesystem::is_regular_file(*image, ec)) {
    return std::unexpected("collector must be launched from its protected installation");
  }
  return {};
}

std::expected<tok::Token, std::string> open_collector_token() {
  auto token = tok::current_process_token();
  if (!token) return failed("cannot query collector token: ", token.error());
  return *token;
}

std::expected<bool, std::string> verify_collector_elevated() {
  auto token = open_collector_token();
  if (!token) return std::unexpected(token.error());
  auto elevated = tok::token_elevation(*token);
  if (!elevated) return failed("cannot inspect collector elevation: ", elevated.error());
  return *elevated;
}

std::expected<platform::security::Bytes, std::string> token_user_sid_bytes(
    const tok::Token& token) {
  const std::uint32_t size = tok::token_user_size(token);
  if (size < 16) return std::unexpected("cannot read token user SID");
  auto sid = tok::token_user(token, size);
  if (!sid) return failed("cannot read token user SID: ", sid.error());
  // An empty SID must not get through: two empty ones would compare equal in verify_session_owner
  // and pass as the same user.
  if (sid->empty()) return std::unexpected("token user SID is empty");
  return std::move(*sid);
}

// Opens the owner first, then compares creation time, user and session. On Windows an open handle
// keeps the PID from being given to another process, so the later lookup of the session by PID
// still means this owner.
std::expected<proc::ProcessHandle, std::string> verify_session_owner(const CollectorArgs& args) {
  auto owner = proc::open_process(proc::kSynchronize | proc::kProcessQueryLimitedInformation, false,
                                  args.owner_pid);
  if (!owner) return failed("cannot open owner process: ", owner.error());
  // The handle closes with `owner` on every early return.
  auto created = proc::get_process_creation_time(*owner);
  if (!created) return failed("cannot inspect owner process: ", created.error());
  // A PID alone can belong to a newer process; the creation time, matched exactly, tells the two
  // apart.
  if (*created != args.owner_start) {
    return std::unexpected("owner process identity no longer matches");
  }
  auto own_token = open_collector_token();
  if (!own_token) return std::unexpected(own_token.error());
  auto owner_token = tok::open_process_token(*owner, tok::kTokenQuery);
  if (!owner_token) return failed("cannot query owner token: ", owner_token.error());
  auto own_sid = token_user_sid_bytes(*own_token);
  if (!own_sid) return std::unexpected(own_sid.error());
  auto owner_sid = token_user_sid_bytes(*owner_token);
  if (!owner_sid) return std::unexpected(owner_sid.error());
  if (*own_sid != *owner_sid) {
    return std::unexpected("collector and owner must belong to the same user");
  }
  // One user can be logged on in several sessions, so equal SIDs don't yet prove the same session.
  auto own_session = proc::process_id_to_session_id(proc::current_process_id());
  if (!own_session) return failed("cannot query collector session: ", own_session.error());
  auto owner_session = proc::process_id_to_session_id(args.owner_pid);
  if (!owner_session) return failed("cannot query owner session: ", owner_session.error());
  if (*own_session != *owner_session) {
    return std::unexpected("collector and owner must be in the same session");
  }
  return std::move(*owner);
}

std::expected<proc::ProcessHandle, std::string> run_collector_checks(const CollectorArgs& args) {
  if (auto ok = verify_collector_location(); !ok) return std::unexpected(ok.error());
  auto elevated = verify_collector_elevated();
  if (!elevated) return std::unexpected(elevated.error());
  if (!*elevated) return std::unexpected("collector must run elevated");
  return verify_session_owner(args);
}

}  // namespace torvex::input_host
