#include "app/src/auth/refresh.h"

#include <memory>

#include "app/src/auth/request.h"
#include "core/src/json/codec.h"
#include "core/src/log/log.h"

namespace torvex::auth {
namespace {

constexpr std::string_view kRefreshTarget = "torvex_desktop_lib::auth";
constexpr std::string_view kRefreshPath = "/v1/auth/refresh";

// What the refresh request's answer is, before each caller maps it.
struct RefreshOutcome {
  enum class Kind { Applied, Moved, Rejected, Failed } kind = Kind::Failed;
  std::string access_token;    // Applied
  records::UserResponse user;  // Applied
  std::string error;           // Failed
};

// Sends the stored token for a new session and stores it only while the
// session is still the one of `generation`. Runs with the refresh lock held.
void exchange_refresh_token(AuthState& auth, const std::string& refresh_token,
                            std::uint64_t generation, std::function<void(RefreshOutcome)> done) {
  http::Request r = auth.new_request("POST", kRefreshPath);
  r.headers.add("Content-Type", "application/json");
  r.body = records::request_body(records::RefreshRequest{refresh_token});
  auth.client().start(
      std::move(r), [&auth, generation, done = std::move(done)](http::Result result) {
        RefreshOutcome out;
        if (!result) {
          out.error = no_answer_text(auth, kRefreshPath, result.error());
          return done(std::move(out));
        }
        if (result->success()) {
          auto decoded = json::from_text<records::AuthResponse>(result->body);
          // A token goes back out in a header: one that could break it is refused.
          if (!decoded || !plausible_tokens(*decoded)) {
            out.error = unexpected_response_text(auth, kRefreshPath, nullptr);
            return done(std::move(out));
          }
          std::string access = decoded->access_token;
          auto applied = auth.apply_if_current(std::move(*decoded), generation);
          if (!applied) {
            out.error = std::move(applied.error());
          } else if (!*applied) {
            out.kind = RefreshOutcome::Kind::Moved;
          } else {
            out.kind = RefreshOutcome::Kind::Applied;
            out.access_token = std::move(access);
            out.user = std::move(**applied);
          }
          return done(std::move(out));
        }
        if (result->status == 426) {
          out.error = handle_upgrade_required(auth, *result);
          return done(std::move(out));
        }
        if (result->status == 401) {
          out.kind = auth.clear_if_current(generation) ? RefreshOutcome::Kind::Rejected
                                                       : RefreshOutcome::Kind::Moved;
          return done(std::move(out));
        }
        out.error = api_error_from_response("POST", kRefreshPath, *result);
        done(std::move(out));
      });
}

}  // namespace

std::string handle_upgrade_required(AuthState& auth, const http::Response& response) {
  auto body = records::read_upgrade_required_body(response.body);
  auth.note_upgrade_required(body ? body->minimum_version : std::nullopt);
  TORVEX_WARN(kRefreshTarget, "cloud API rejected this client build as too old (426)");
  return std::string(records::kUpgradeRequiredText);
}

void refresh_access_token(AuthState& auth, std::string refused,
                          std::function<void(std::expected<std::string, std::string>)> done) {
  auth.refresh_lock().acquire([&auth, refused = std::move(refused),
                               done = std::move(done)](AsyncLock::Holder lock) mutable {
    // The lock goes before the caller hears back, so its retry never waits
    // behind itself.
    auto finish = [held = std::move(lock),
                   done](std::expected<std::string, std::string> answer) mutable {
      held.reset();
      done(std::move(answer));
    };
    // The generation before the session is looked at: a sign-in landing
    // after this read shows in the session, or in the generation below.
    std::uint64_t generation = auth.session_generation();
    if (auto current = auth.access_token(); current && *current != refused) {
      TORVEX_DEBUG(kRefreshTarget, "using access token refreshed by another request");
      return finish(std::move(*current));
    }
    auto stored = auth.load_refresh_token();
    if (!stored) return finish(std::unexpected(std::move(stored.error())));
    if (auth.session_generation() != generation) {
      // Signed in or out during the keyring read: that session stands.
      if (auto current = auth.access_token()) return finish(std::move(*current));
      return finish(std::unexpected(std::string(kNotSignedInText)));
    }
    if (!*stored) return finish(std::unexpected(std::string(kSessionExpiredText)));
    exchange_refresh_token(auth, **stored, generation, [&auth, finish](RefreshOutcome out) mutable {
      using Kind = RefreshOutcome::Kind;
      switch (out.kind) {
        case Kind::Applied:
          return finish(std::move(out.access_token));
        case Kind::Rejected:
          TORVEX_WARN(kRefreshTarget, "refresh token was rejected; cleared local session");
          return finish(std::unexpected(std::string(kSessionExpiredText)));
        case Kind::Moved:
          // Signed in or out meanwhile: that session stands.
          if (auto current = auth.access_token()) {
            return finish(std::move(*current));
          }
          return finish(std::unexpected(std::string(kNotSignedInText)));
        case Kind::Failed:
          return finish(std::unexpected(std::move(out.error)));
      }
    });
  });
}

void restore_session(
    AuthState& auth,
    std::function<void(std::expected<std::optional<records::UserResponse>, std::string>)> done) {
  using Answer = std::expected<std::optional<records::UserResponse>, std::string>;
  if (auto user = auth.cached_user()) {
    TORVEX_DEBUG(kRefreshTarget, "auth restore reused cached user");
    return auth.post([done = std::move(done), user = std::move(*user)]() mutable {
      done(std::optional<records::UserResponse>(std::move(user)));
    });
  }
  auth.refresh_lock().acquire([&auth, done = std::move(done)](AsyncLock::Holder lock) mutable {
    auto finish = [held = std::move(lock), done](Answer answer) mutable {
      held.reset();
      done(std::move(answer));
    };
    // As for a refresh: the generation first, then the session.
    std::uint64_t generation = auth.session_generation();
    if (auto user = auth.cached_user()) {
      TORVEX_DEBUG(kRefreshTarget, "auth restore reused user restored by another caller");
      return finish(std::move(user));
    }
    auto stored = auth.load_refresh_token();
    if (!stored) return finish(std::unexpected(std::move(stored.error())));
    // A sign-in during the keyring read stands, and is not exchanged again.
    if (auth.session_generation() != generation) return finish(auth.cached_user());
    if (!*stored) return finish(std::nullopt);
    exchange_refresh_token(auth, **stored, generation, [&auth, finish](RefreshOutcome out) mutable {
      using Kind = RefreshOutcome::Kind;
      switch (out.kind) {
        case Kind::Applied:
          return finish(std::move(out.user));
        case Kind::Rejected:
          TORVEX_WARN(kRefreshTarget,
                      "stored refresh token was rejected during restore; cleared local "
                      "session");
          return finish(std::nullopt);
        case Kind::Moved:
          return finish(auth.cached_user());
        case Kind::Failed:
          return finish(std::unexpected(std::move(out.error)));
      }
    });
  });
}

}  // namespace torvex::auth
