/*
 * Both ends of the session pipe are tied to the current user's SID here. The server side looks up
 * its own SID and builds the pipe's access list from it. Once a client has connected, the checking
 * side turns the client's process id into a process handle and tests session, SID, elevation and
 * program file in that order, stopping at the first mismatch. Failures travel back as text in the
 * unexpected value, and success hands the caller an open handle to the checked process.
 */
#include "app/src/input_host/session_pipe.h"

#include <sys/stat.h>

#include "core/src/input_host/windows/persistent/installation.h"
#include "platform/security/security.h"
#include "platform/win32/wide.h"

namespace torvex::input_host {
namespace proc = platform::process;
namespace tok = platform::token;
namespace {

// Shared by the session check and the SID check, so the user reads the same text whichever of the
// two differs.
constexpr const char* kOtherAccountOrSession =
    "admin-game hotkeys require elevation under the same Windows account and session; alternate "
    "administrator credentials are not supported";
constexpr const char* kNotProtected =
    "input collector was not loaded from its protected installation";

std::unexpected<std::string> windows_failure(const platform::win32::Error& error) {
  return std::unexpected(windows_error_text(error));
}

// Puts a plain Win32 code into HRESULT form first, so both overloads produce the same kind of
// text; access denied, code 5, becomes 0x80070005.
std::unexpected<std::string> windows_failure(std::uint32_t win32_code) {
  return windows_failure(platform::win32::Error{platform::win32::hresult_from_win32(win32_code)});
}

// Opens this process by its own id, so that its SID is read through the same token query as the
// client's and the two strings can be compared directly.
std::expected<proc::ProcessHandle, std::string> current_process() {
  auto self = proc::open_process(proc::kSynchronize | proc::kProcessQueryLimitedInformation, false,
                                 proc::current_process_id());
  if (!self) return windows_failure(self.error());
  return std::move(*self);
}

// Texts as UTF-8 (invalid UTF-16 as U+FFFD), equal after folding A-Z only.
bool equal_folding_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Bytes outside A-Z pass through unchanged, so "C:\Torvex" equals "c:\torvex", while accented
  // letters must match byte for byte.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Case folding names one file on Windows but may name two here, so the
// image must also be the protected file itself.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  // A failed stat on either path counts as a different file, so a missing file is refused.
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

std::string windows_error_text(const platform::win32::Error& error) { return error.text(); }

std::expected<tok::Token, std::string> open_process_token(const proc::ProcessHandle& process) {
  auto token = tok::open_process_token(process, tok::kTokenQuery);
  if (!token)
    return std::unexpected("cannot query helper account: " + windows_error_text(token.error()));
  return *token;
}

std::expected<std::string, std::string> process_user_sid_string(
    const proc::ProcessHandle& process) {
  auto token = open_process_token(process);
  if (!token) return std::unexpected(token.error());
  // The size is asked for first because a SID varies in length; a size of 15 or less is reported
  // as no identity before any read.
  const std::uint32_t size = tok::token_user_size(*token);
  if (size <= 15) return std::unexpected("Windows did not return a user identity");
  // Rounds the buffer up to whole 8-byte units: a size of 44 gives (44 + 7) / 8 * 8 = 48, and 48
  // stays 48.
  auto sid = tok::token_user(*token, (size + 7) / 8 * 8);
  if (!sid) return windows_failure(sid.error());
  auto text = platform::security::sid_to_string(*sid);
  if (!text) return windows_failure(text.error());
  return std::move(*text);
}

std::expected<platform::pipe::PipeServer, std::string> create_session_pipe_server(
    std::string_view pipe_name) {
  auto self = current_process();
  if (!self) return std::unexpected(self.error());
  auto sid = process_user_sid_string(*self);
  if (!sid) return std::unexpected(sid.error());
  // The P flag keeps inherited entries out, which leaves two grants of full access: SYSTEM and the
  // SID just read.
  auto descriptor =
      platform::security::sddl_to_security_descriptor("D:P(A;;GA;;;SY)(A;;GA;;;" + *sid + ")");
  if (!descriptor) return windows_failure(descriptor.error());
  auto server = platform::pipe::create_named_pipe(pipe_name, {}, *descriptor);
  if (!server) {
    return std::unexpected("cannot create private input session pipe: " +
                           platform::win32::io_error_text(server.error()));
  }
  return std::move(*server);
}

std::expected<proc::ProcessHandle, std::string> verify_collector_client(
    const platform::pipe::PipeServer& pipe) {
  auto pid = pipe.client_process_id();
  if (!pid) return windows_failure(pid.error());
  if (*pid == 0) return std::unexpected("input collector connection has no process identity");
  // The handle stays open through the remaining checks, so Windows cannot give this process id to
  // another process while the session is looked up by number.
  auto client =
      proc::open_process(proc::kSynchronize | proc::kProcessQueryLimitedInformation, false, *pid);
  if (!client) return windows_failure(client.error());
  auto own_session = proc::process_id_to_session_id(proc::current_process_id());
  if (!own_session) return windows_failure(own_session.error());
  auto client_session = proc::process_id_to_session_id(*pid);
  if (!client_session) return windows_failure(client_session.error());
  if (*own_session != *client_session) return std::unexpected(kOtherAccountOrSession);
  auto client_sid = process_user_sid_string(*client);
  if (!client_sid) return std::unexpected(client_sid.error());
  auto self = current_process();
  if (!self) return std::unexpected(self.error());
  auto own_sid = process_user_sid_string(*self);
  if (!own_sid) return std::unexpected(own_sid.error());
  // Compared before elevation, so a collector approved with another administrator's credentials
  // gets the account message.
  if (*client_sid != *own_sid) return std::unexpected(kOtherAccountOrSession);
  auto token = open_process_token(*client);
  if (!token) return std::unexpected(token.error());
  auto elevated = tok::token_elevation(*token);
  if (!elevated) return windows_failure(elevated.error());
  if (!*elevated) return std::unexpected("input collector is not elevated");
  auto image = proc::query_full_process_image_name(*client);
  if (!image) return windows_failure(image.error());
  // The installation is verified before its path serves as the reference; a match against an
  // unverified folder would prove nothing.
  if (auto ok = persistent::verify_protected_installation(); !ok) {
    return std::unexpected(ok.error());
  }
  auto collector = persistent::protected_collector_path();
  if (!collector) return std::unexpected(collector.error());
  // Both paths take the same trip through UTF-16, so any replaced characters are replaced alike
  // before the comparison.
  const auto image_text = platform::win32::from_wide(platform::win32::to_wide_nul(image->string()));
  const auto collector_text =
      platform::win32::from_wide(platform::win32::to_wide_nul(collector->string()));
  if (!equal_folding_ascii(image_text, collector_text) || !same_file(*image, *collector)) {
    return std::unexpected(kNotProtected);
  }
  return std::move(*client);
}

}  // namespace torvex::input_host
