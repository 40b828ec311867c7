/*
 * Keeps the access token and user in memory and the refresh token in the platform's credential
 * store. A sign-in or a refresh goes through apply, which writes the credential entry first and
 * swaps the session after it. Apply and the clears run under apply_mutex_ and advance a generation
 * counter. A caller notes the counter before its request and hands it back with the answer, which
 * is dropped if the session has changed meanwhile.
 */
#include "app/src/auth/auth_state.h"

#include "app/src/diagnostics/diagnostics.h"
#include "app/src/diagnostics/session.h"
#include "app/src/http/address_policy.h"
#include "core/src/base/text.h"
#include "core/src/json/utf8.h"
#include "core/src/log/log.h"
#include "platform/credentials/credentials.h"
#include "platform/known_folders/known_folders.h"

namespace torvex::auth {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::auth";

// Opened afresh for each read, write or removal, so a keychain that was unavailable once is tried
// again by the next call.
std::expected<platform::credentials::Entry, std::string> open_entry() {
  auto entry = platform::credentials::open(refresh_token_target(), kRefreshTokenUser);
  if (!entry) return std::unexpected("keychain unavailable: " + entry.error());
  return entry;
}

}  // namespace

std::string refresh_token_target() {
  return "refresh_token." + std::string(platform::known_folders::app_identifier());
}

std::string resolve_base_url(const char* variable, std::string_view built_in) {
  std::string base(built_in);
  if (variable != nullptr) {
    std::string_view value(variable);
    if (json::is_valid_utf8(value) && !base::trim_whitespace(value).empty()) {
      auto target = http::check_address(value);
      bool plain_http = value.size() >= 7 && base::ascii_lower(value.substr(0, 7)) == "http://";
      // Plain http needs a positive loopback answer: an address that check_address rejects falls
      // back to the built-in origin just like a remote one.
      if (plain_http && (!target || !target->loopback)) {
        // The session's tokens would cross the network in the clear.
        TORVEX_ERROR(kTarget, "ignoring a plain-http API address that is not on this machine",
                     log::display("variable", kApiUrlVariable), log::display("fallback", built_in));
      } else {
        base = std::string(value);
      }
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The initialisers for post_ and refresh_lock_ copy options.post. The body runs after them and may
// therefore move it into the HTTP client; moving it earlier would leave the others with an empty
// function.
AuthState::AuthState(AuthOptions options)
    : base_url_(resolve_base_url(std::getenv(std::string(kApiUrlVariable).c_str()),
                                 options.built_in_base)),
      deadline_(options.deadline),
      post_(options.post),
      refresh_lock_(options.post),
      flows_(options.clock, options.flow_file) {
  http::ClientOptions client;
  client.default_headers.add("x-torvex-client-version", diagnostics::kAppVersion);
  client.post = std::move(options.post);
  client_ = std::make_unique<http::Client>(std::move(client));
}

http::Request AuthState::new_request(std::string method, std::string_view path) const {
  http::Request request;
  request.method = std::move(method);
  request.url = api_url(path);
  request.deadline = deadline_;
  // This is only the default; send_attempt replaces it when a request brings its own cap.
  request.body_cap = kJsonAnswerCap;
  return request;
}

void AuthState::post(std::function<void()> task) const {
  if (post_) {
    post_(std::move(task));
  } else {
    // Without a post function the task runs inside this call, so a caller must not hold a lock
    // that the task needs.
    task();
  }
}

std::optional<std::string> AuthState::access_token() {
  auto guard = session_.lock();
  if (!guard || !(*guard)->session) return std::nullopt;
  return (*guard)->session->access_token;
}

std::optional<records::UserResponse> AuthState::cached_user() {
  auto guard = session_.lock();
  if (!guard || !(*guard)->session) return std::nullopt;
  return (*guard)->session->user;
}

// Starts at 0 and grows by one with each apply or clear; a poisoned lock also reads as 0.
std::uint64_t AuthState::session_generation() {
  auto guard = session_.lock();
  if (!guard) return 0;
  return (*guard)->generation;
}

// The caller holds apply_mutex_; the session lock is taken here. The generation advances even when
// nobody is signed in, so a refresh started before the clear cannot put a session back.
void AuthState::clear_locked() {
  if (auto guard = session_.lock()) {
    (*guard)->session.reset();
    ++(*guard)->generation;
  }
  diagnostics::set_crash_report_user(std::nullopt);
}

void AuthState::clear_session() {
  std::lock_guard serial(apply_mutex_);
  clear_locked();
}

std::expected<bool, std::string> AuthState::set_user(records::UserResponse user,
                                                     std::uint64_t generation) {
  // Taken before user is moved into the session below.
  std::string id = user.id.to_string();
  {
    auto guard = session_.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // A profile request that began under generation 3 and returns after a new sign-in made it 4 is
    // dropped here, so one account's user never lands in another's session. The generation stays
    // as it is, because the session itself does not change.
    if (!(*guard)->session || (*guard)->generation != generation) return false;
    (*guard)->session->user = std::move(user);
  }
  diagnostics::set_crash_report_user(id);
  return true;
}

std::expected<records::UserResponse, std::string> AuthState::apply_auth_response(
    records::AuthResponse response) {
  auto applied = apply(std::move(response), std::nullopt);
  if (!applied) return std::unexpected(std::move(applied.error()));
  // Without a generation apply never answers nullopt, so the inner optional holds a user here.
  return std::move(**applied);
}

std::expected<std::optional<records::UserResponse>, std::string> AuthState::apply_if_current(
    records::AuthResponse response, std::uint64_t generation) {
  return apply(std::move(response), generation);
}

std::expected<std::optional<records::UserResponse>, std::string> AuthState::apply(
    records::AuthResponse response, std::optional<std::uint64_t> generation) {
  std::lock_guard serial(apply_mutex_);
  // Checked under apply_mutex_, so no other apply or clear can slip in between this test and the
  // writes below.
  if (generation && session_generation() != *generation) return std::nullopt;
  auto entry = open_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Written before the session changes: if it fails, the session in memory and its generation stay
  // as they were.
  if (auto written = entry->write(response.refresh_token); !written) {
    return std::unexpected("could not save your session: " + written.error().description);
  }
  std::string id = response.user.id.to_string();
  {
    auto guard = session_.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    (*guard)->session = AuthSession{std::move(response.access_token), response.user};
    ++(*guard)->generation;
  }
  diagnostics::set_crash_report_user(id);
  // The session received a copy of the user, so the response's own can be moved out.
  return std::move(response.user);
}

bool AuthState::clear_if_current(std::uint64_t generation) {
  std::lock_guard serial(apply_mutex_);
  if (session_generation() != generation) return false;
  (void)clear_refresh_token();
  // Not clear_session, which would lock apply_mutex_ a second time on this thread; std::mutex is
  // not recursive.
  clear_locked();
  return true;
}

std::expected<std::optional<std::string>, std::string> AuthState::load_refresh_token() {
  auto entry = open_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto token = entry->read();
  if (token) return std::move(*token);
  // A missing entry means nobody signed in and is a success without a token. Callers rely on the
  // difference: other errors reach them as text, not as a signed-out state.
  if (token.error().kind == platform::credentials::ErrorKind::NoEntry) return std::nullopt;
  return std::unexpected("could not read your session: " + token.error().description);
}

std::expected<void, std::string> AuthState::clear_refresh_token() {
  auto entry = open_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto removed = entry->remove(); !removed) {
    return std::unexpected("could not clear your session: " + removed.error().description);
  }
  return {};
}

std::optional<std::string> AuthState::minimum_version() {
  auto guard = minimum_version_.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

void AuthState::note_upgrade_required(std::optional<std::string> minimum_version) {
  // Set before the version, so a poisoned version lock does not keep the gate from closing. A
  // reader may briefly see the flag without a version, and a later answer that names none replaces
  // an earlier one with nullopt.
  upgrade_required_.exchange(true, std::memory_order_seq_cst);
  if (auto guard = minimum_version_.lock()) **guard = std::move(minimum_version);
}

}  // namespace torvex::auth
