#pragma once
// The process's one cloud account session: the API address, the HTTP client
// every cloud request goes through, the in-memory session (access token and
// user), the refresh token's credential entry, the single-flight refresh
// lock and the upgrade gate. Built once at start and shared by every command
// and background task; it outlives every request it starts. Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/auth/async_lock.h"
#include "app/src/auth/pending_flows.h"
#include "app/src/http/client.h"
#include "app/src/records/cloud_auth.h"
#include "core/src/base/poison_lock.h"

namespace torvex::auth {

/// The largest JSON answer taken from the service: a larger one is an
/// unexpected response, not a reason to hold gigabytes.
inline constexpr std::size_t kJsonAnswerCap = 8 * 1024 * 1024;

inline constexpr std::string_view kApiUrlVariable = "TORVEXD_API_URL";
inline constexpr std::string_view kNotSignedInText = "You're not signed in.";
inline constexpr std::string_view kSessionExpiredText =
    "Your session has expired. Please sign in again.";
inline constexpr std::chrono::milliseconds kRequestDeadline = std::chrono::seconds(20);

/// The refresh token's credential entry.
std::string refresh_token_target();
inline constexpr std::string_view kRefreshTokenUser = "refresh_token";

/// The API base from the variable's value (null when unset) and the built-in
/// origin: the value unchanged when it is UTF-8 with something besides white
/// space, else the origin; then without its trailing "/". A plain-http value
/// for another machine is ignored with an error log: tokens would travel in
/// the clear.
std::string resolve_base_url(const char* variable, std::string_view built_in);

struct AuthSession {
  std::string access_token;
  records::UserResponse user;
};

struct AuthOptions {
  /// Runs HTTP completions and refresh-lock waiters (the runtime's workers).
  std::function<void(std::function<void()>)> post;
  /// Only tests shorten it.
  std::chrono::milliseconds deadline = kRequestDeadline;
  /// The built-in origin; TORVEXD_API_URL overrides it.
  std::string built_in_base;
  /// Times the pending browser flow (null: the process clock).
  std::shared_ptr<platform::clock::Clock> clock;
  /// Keeps the pending browser flow across a restart (empty: memory only).
  std::filesystem::path flow_file;
};

class AuthState {
 public:
  /// Reads TORVEXD_API_URL once; never fails.
  explicit AuthState(AuthOptions options);
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  const std::string& base_url() const { return base_url_; }
  /// The base immediately followed by `path` (which begins with "/").
  std::string api_url(std::string_view path) const { return base_url_ + std::string(path); }
  http::Client& client() { return *client_; }
  /// A request to `path` with the deadline every cloud request carries and
  /// the answer cap of a JSON answer.
  http::Request new_request(std::string method, std::string_view path) const;
  std::chrono::milliseconds deadline() const { return deadline_; }
  AsyncLock& refresh_lock() { return refresh_lock_; }
  PendingFlows& flows() { return flows_; }
  void post(std::function<void()> task) const;

  /// Copies; absent when signed out (or the session lock is poisoned).
  std::optional<std::string> access_token();
  std::optional<records::UserResponse> cached_user();
  /// Advanced by every apply and clear; a request notes it when it starts.
  std::uint64_t session_generation();

  /// Signs the process out; the credential entry stays.
  void clear_session();
  /// Replaces the user of the session the caller's request started under
  /// (`generation`); whether it applied. The crash-report user follows only
  /// what was stored.
  std::expected<bool, std::string> set_user(records::UserResponse user, std::uint64_t generation);
  /// Stores the refresh token, then the session; the user.
  std::expected<records::UserResponse, std::string> apply_auth_response(
      records::AuthResponse response);
  /// As apply_auth_response, but only while the session is still the one of
  /// `generation`; nullopt (nothing stored) once it moved.
  std::expected<std::optional<records::UserResponse>, std::string> apply_if_current(
      records::AuthResponse response, std::uint64_t generation);
  /// Removes the stored token (a failure is ignored) and signs out, only
  /// while the session is still the one of `generation`; whether it did.
  bool clear_if_current(std::uint64_t generation);

  std::expected<std::optional<std::string>, std::string> load_refresh_token();
  std::expected<void, std::string> clear_refresh_token();

  std::optional<std::string> minimum_version();
  bool upgrade_required() const { return upgrade_required_.load(); }
  /// A 426 answer: the flag (kept for the process's life) and its version.
  void note_upgrade_required(std::optional<std::string> minimum_version);

 private:
  struct SessionSlot {
    std::optional<AuthSession> session;
    std::uint64_t generation = 0;
  };
  std::expected<std::optional<records::UserResponse>, std::string> apply(
      records::AuthResponse response, std::optional<std::uint64_t> generation);
  void clear_locked();

  std::string base_url_;
  std::chrono::milliseconds deadline_;
  std::function<void(std::function<void()>)> post_;
  std::unique_ptr<http::Client> client_;
  // Serialises apply and clear: the generation check, the credential write
  // and the session swap happen as one step. Never held across a request.
  std::mutex apply_mutex_;
  base::PoisonLock<SessionSlot> session_{"auth state", {}};
  AsyncLock refresh_lock_;
  PendingFlows flows_;
  base::PoisonLock<std::optional<std::string>> minimum_version_{"minimum version", std::nullopt};
  std::atomic<bool> upgrade_required_{false};
};

}  // namespace torvex::auth
