/*
 * Gives account tests a complete client: an AuthState that sends real HTTP requests to a fake
 * service on loopback and keeps its refresh token in a simulated credential store. Tests either
 * sign in directly, skipping the login request, or store only a refresh token as after a restart,
 * then start requests whose answers come back through futures. Tokens handed out here are
 * collected in a shared list. TearDown stops the runtime, destroys the AuthState and then checks
 * that no captured log line contains a listed secret, so a test that obtains further tokens has to
 * add them itself.
 */
#pragma once
// What the account tests share: the stand-in cloud service on loopback, an
// in-memory credential store, a two-worker runtime and an AuthState pointed
// at the fake, with waits for the asynchronous answers.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/auth/auth_state.h"
#include "app/src/auth/refresh.h"
#include "app/src/auth/request.h"
#include "app/src/bridge/runtime.h"
#include "core/src/log/log.h"
#include "platform/credentials/sim.h"
#include "platform/sim/sim.h"
#include "tests/fakes/cloud_service/cloud_model.h"

namespace torvex::auth::testing {

using namespace std::chrono_literals;
namespace simcred = platform::sim::credentials;

inline constexpr std::string_view kEmail = "ada@example.test";
inline constexpr std::string_view kOtherEmail = "bea@example.test";
inline constexpr std::string_view kPassword = "correct horse 7";

// Aborts the process on a timeout, since get() would block forever on an answer that never comes
// and there is no T to return in its place.
template <typename T>
T wait_for(std::future<T>& future, std::chrono::milliseconds timeout = 10s) {
  if (future.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "no answer in time";
    std::abort();
  }
  return future.get();
}

/// Whether some line of `text` begins with `prefix`.
inline bool has_line_starting(std::string_view text, std::string_view prefix) {
  // The bound is <= so that the end of the text counts as a line start. For "a\nb" the lines begin
  // at 0 and 2, then at becomes 4 and the loop ends; an empty text is one empty line.
  for (std::size_t at = 0; at <= text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(at, end - at).starts_with(prefix)) return true;
    at = end + 1;
  }
  return false;
}

/// A JSON answer of the stand-in service with `status` and `body`.
using fakes::json_answer;

class AuthFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    simcred::use_memory();
    cloud.create_account(kEmail, kPassword);
    cloud.create_account(kOtherEmail, kPassword);
    make_auth(server.url());
  }

  void TearDown() override {
    // Completions still queued must not run against a gone AuthState.
    runtime.stop();
    auth.reset();
    // No secret reaches a log line.
    for (const auto& event : logs.events()) {
      std::string line = event.message;
      for (const auto& f : event.fields) line += " " + f.value;
      // An empty string in secrets would be found in every line, so entries must not be empty.
      for (const auto& secret : secrets) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "secret in log: " << line;
      }
    }
  }

  void make_auth(const std::string& api_url,
                 std::chrono::milliseconds deadline = kRequestDeadline) {
    ::setenv("TORVEXD_API_URL", api_url.c_str(), 1);
    // The old AuthState goes before the new one is built, so two never exist at once. The built-in
    // base uses the reserved .invalid domain, which does not resolve, so a fall-back to it cannot
    // reach a real host.
    auth.reset();
    auth = std::make_unique<AuthState>(
        AuthOptions{.post = [this](std::function<void()> task) { runtime.spawn(std::move(task)); },
                    .deadline = deadline,
                    .built_in_base = "https://api.invalid"});
  }

  // Takes a session straight from the fake and applies it as if a sign-in answer had arrived. Both
  // tokens join the secrets, and the returned copy lets a test compare or expire them later.
  fakes::FakeCloud::Session sign_in(std::string_view email = kEmail) {
    auto session = cloud.issue_session(email);
    EXPECT_TRUE(session);
    secrets.push_back(session->access_token);
    secrets.push_back(session->refresh_token);
    records::AuthResponse response{
        session->user, session->access_token, session->refresh_token, "Bearer", {}};
    auto applied = auth->apply_auth_response(std::move(response));
    EXPECT_TRUE(applied) << applied.error();
    return *session;
  }

  // Reads the credential store itself, not the AuthState, so it shows what would survive a
  // restart.
  std::optional<std::string> stored_token() const {
    return simcred::stored(refresh_token_target(), kRefreshTokenUser);
  }
  /// A session the service issued, of which only the refresh token is
  /// stored, as after a restart.
  fakes::FakeCloud::Session stored_session() {
    auto issued = cloud.issue_session(kEmail);
    EXPECT_TRUE(issued);
    secrets.push_back(issued->access_token);
    store_token(issued->refresh_token);
    return *issued;
  }
  void store_token(std::string_view token) {
    secrets.emplace_back(token);
    simcred::put(refresh_token_target(), kRefreshTokenUser, token);
  }

  /// Starts GET `path` for a UserResponse; the answer comes through the future.
  std::future<std::expected<records::UserResponse, RequestError>> start_get_user(
      std::string path = "/v1/me") {
    // The promise is shared because std::function needs a copyable callable, and a std::promise
    // can only be moved.
    auto promise =
        std::make_shared<std::promise<std::expected<records::UserResponse, RequestError>>>();
    auto future = promise->get_future();
    send_authorized<records::UserResponse>(
        *auth, AuthorizedRequest{"GET", std::move(path), std::nullopt},
        [promise](std::expected<records::UserResponse, RequestError> answer) {
          promise->set_value(std::move(answer));
        });
    return future;
  }
  std::expected<records::UserResponse, RequestError> get_user(std::string path = "/v1/me") {
    auto future = start_get_user(std::move(path));
    return wait_for(future);
  }

  using Restored = std::expected<std::optional<records::UserResponse>, std::string>;
  // Three outcomes: an error text, success with no user when there is no session to restore, or
  // the user. It does not wait, so two restores can overlap.
  std::future<Restored> start_restore() {
    auto promise = std::make_shared<std::promise<Restored>>();
    auto future = promise->get_future();
    restore_session(*auth, [promise](Restored answer) { promise->set_value(std::move(answer)); });
    return future;
  }

  std::size_t count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    // Adds 1 for each request matching both method and path. The query is a separate field and
    // plays no part.
    for (const auto& r : server.requests()) n += r.method == method && r.path == path;
    return n;
  }

  // Members are destroyed in reverse order, so the log capture outlives everything that may write
  // to it, and the runtime outlives the AuthState that posts tasks to it.
  log::Capture logs;
  platform::sim::ScopedReset sim{simcred::reset};
  fakes::FakeServer server;
  fakes::FakeCloud cloud{server};
  bridge::Runtime runtime{2, 1};
  std::unique_ptr<AuthState> auth;
  std::vector<std::string> secrets{std::string(kPassword)};
};

}  // namespace torvex::auth::testing
