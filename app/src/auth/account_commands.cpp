/*
 * Registers the account commands in a table and carries them out against the cloud service. A
 * handler checks its input, starts its work and returns an empty Deferred; the answer travels
 * through the Reply copied into the callback. Requests without an access token go through
 * send_anonymous, those with one through authorized or send_authorized. Provider sign-in and
 * linking take two commands: the start records a pending flow and opens the browser, and the
 * exchange accepts a ticket only while a matching flow waits. Callbacks hold AuthState by
 * reference, so it must outlive them.
 */
#include "app/src/auth/account_commands.h"

#include <memory>
#include <optional>
#include <string>

#include "app/src/auth/auth_state.h"
#include "app/src/auth/refresh.h"
#include "app/src/auth/request.h"
#include "app/src/records/enums.h"
#include "core/src/base/text.h"
#include "core/src/cloud/user/validation.h"
#include "core/src/json/codec.h"
#include "platform/opener/opener.h"

namespace torvex::auth {
namespace {

constexpr std::string_view kExchangePath = "/v1/auth/oauth/exchange";
constexpr std::string_view kSignInOpenPrefix = "Couldn't open your browser to sign in: ";
constexpr std::string_view kLinkOpenPrefix = "Couldn't open your browser to connect account: ";

using dispatch::Reply;

// The provider rule comes before every other check, the session's included.
bool refuse_provider(std::string_view provider, const Reply& reply) {
  // True means the reply is already rejected and the caller must return at once. Callers put the
  // name into a request path only after this has accepted it.
  auto parsed = records::parse_sign_in_provider(provider);
  if (!parsed) reply.reject(std::move(parsed.error()));
  return !parsed;
}

// Settles the reply either way: a value that cannot be turned into JSON becomes a rejection
// instead of leaving the caller waiting.
template <typename T>
void answer(const Reply& reply, const T& value) {
  auto text = json::to_text(value);
  if (!text) {
    reply.reject(std::move(text.error()));
  } else {
    reply.resolve(std::move(*text));
  }
}

// A request without a token (sign-in, registration, provider sign-in).
void send_anonymous(AuthState& auth, std::string method, std::string_view path,
                    std::string_view query, std::optional<std::string> body,
                    std::function<void(http::Result)> done) {
  // Path and query arrive apart so that callers can name the bare path in their error texts; they
  // are joined only for the request itself.
  http::Request r = auth.new_request(std::move(method), std::string(path) + std::string(query));
  // An absent body sends no Content-Type either, as with the GET that starts a provider sign-in.
  if (body) {
    r.headers.add("Content-Type", "application/json");
    r.body = std::move(*body);
  }
  auth.client().start(std::move(r), std::move(done));
}

// A 2xx sign-in answer becomes the session; the user is the result.
void apply_sign_in(AuthState& auth, std::string_view path, const http::Response& response,
                   const Reply& reply) {
  auto decoded = json::from_text<records::AuthResponse>(response.body);
  // A token goes back out in a header: one that could break it is refused.
  if (!decoded || !plausible_tokens(*decoded)) {
    reply.reject(unexpected_response_text(auth, path, nullptr));
    return;
  }
  // The session changes only after decoding and the token check have both passed. The decoded
  // answer is moved away here, so the reply is built from the returned user, which also keeps the
  // tokens out of it.
  auto user = auth.apply_auth_response(std::move(*decoded));
  if (!user) {
    reply.reject(std::move(user.error()));
    return;
  }
  answer(reply, *user);
}

// Shared by login and registration, which differ only in their path. The order of the checks
// matters: a missing result has no status to read, and 426 must be caught before the general error
// text is built.
void post_auth_request(AuthState& auth, std::string path, records::CredentialsRequest request,
                       Reply reply) {
  send_anonymous(auth, "POST", path, "", records::request_body(request),
                 [&auth, path, reply](http::Result result) {
                   if (!result)
                     return void(reply.reject(no_answer_text(auth, path, result.error())));
                   if (result->success()) return apply_sign_in(auth, path, *result, reply);
                   if (result->status == 426) {
                     return void(reply.reject(handle_upgrade_required(auth, *result)));
                   }
                   reply.reject(api_error_from_response("POST", path, *result));
                 });
}

// Checks the input locally, so a bad address or password costs no request. Registration applies
// the full password rule, while login asks only that the password is not empty; one that fails the
// registration rule can therefore still be used to log in. The address is sent in its normalised
// form, the password exactly as given.
dispatch::Deferred credentials_command(AuthState& auth, const std::string& email,
                                       const std::string& password, bool registering,
                                       const dispatch::Request& request) {
  auto normalised = cloud::user::validate_email(email);
  if (!normalised) {
    request.reply.reject(std::move(normalised.error()));
    return {};
  }
  if (registering) {
    if (auto checked = cloud::user::validate_password(password); !checked) {
      request.reply.reject(std::move(checked.error()));
      return {};
    }
  } else if (password.empty()) {
    request.reply.reject("password is required");
    return {};
  }
  records::CredentialsRequest body;
  body.email = std::move(*normalised);
  body.password = password;
  post_auth_request(auth, registering ? "/v1/auth/register" : "/v1/auth/login", std::move(body),
                    request.reply);
  return {};
}

// Opens the service's address once it passes the browser policy, with the
// flow recorded first so its callback can never outrun it.
void open_flow(AuthState& auth, FlowKind kind, const std::string& provider,
               const std::string& state, const std::string& url, std::string_view prefix,
               const Reply& reply) {
  // Checked before the flow is recorded, so a refused address leaves nothing pending.
  if (auto allowed = platform::opener::check_web_address(url); !allowed) {
    reply.reject(std::string(prefix) + allowed.error());
    return;
  }
  auth.flows().begin(kind, provider, state);
  if (auto opened = platform::opener::open_url(url); !opened) {
    // Undoes the begin above: without a browser page no callback will come for this state.
    auth.flows().drop(state);
    reply.reject(std::string(prefix) + opened.error());
    return;
  }
  // Success here means only that the browser was opened. The sign-in or link itself is completed
  // by the matching exchange command.
  reply.resolve("null");
}

dispatch::Deferred oauth_start(AuthState& auth, const std::string& provider,
                               const dispatch::Request& request) {
  if (refuse_provider(provider, request.reply)) return {};
  std::string path = "/v1/auth/oauth/" + provider + "/start";
  // The same state goes to the service in the query and into the pending flow once the browser is
  // about to open, which ties the two together. The path is kept without it for the error texts.
  std::string state = PendingFlows::new_state();
  send_anonymous(auth, "GET", path, "?state=" + state, std::nullopt,
                 [&auth, path, provider, state, reply = request.reply](http::Result result) {
                   if (!result)
                     return void(reply.reject(no_answer_text(auth, path, result.error())));
                   // No upgrade gate here: a 426 is an ordinary refusal.
                   if (!result->success()) {
                     return void(reply.reject(api_error_from_response("GET", path, *result)));
                   }
                   auto started = json::from_text<records::OAuthStartResponse>(result->body);
                   if (!started)
                     return void(reply.reject(unexpected_response_text(auth, path, nullptr)));
                   open_flow(auth, FlowKind::SignIn, provider, state, started->authorization_url,
                             kSignInOpenPrefix, reply);
                 });
  return {};
}

dispatch::Deferred oauth_exchange(AuthState& auth, const std::string& ticket,
                                  const std::optional<std::string>& email,
                                  const dispatch::Request& request) {
  auto body = records::oauth_exchange_request(ticket, email);
  // The ticket is taken from the built body, not from the argument, so the check concerns exactly
  // what will be sent. No provider is given because this command does not receive one.
  if (!auth.flows().holds(FlowKind::SignIn, std::nullopt, body.ticket)) {
    request.reply.reject(std::string(kNoSignInWaitingText));
    return {};
  }
  // The callback needs its own copy, since the body is a local that is gone when the answer
  // arrives.
  std::string bound = body.ticket;
  send_anonymous(auth, "POST", kExchangePath, "", records::request_body(body),
                 [&auth, bound, reply = request.reply](http::Result result) {
                   // No answer: the same ticket may be tried again.
                   if (!result)
                     return void(reply.reject(no_answer_text(auth, kExchangePath, result.error())));
                   if (result->status == 400) {
                     // A 400 has two meanings, told apart by the text. If the service wants an
                     // e-mail address the flow stays pending, so the command can be repeated with
                     // the same ticket and an address; any other 400 ends it.
                     std::string text = records::oauth_exchange_bad_request_text(result->body);
                     // The e-mail step sends the same ticket again.
                     if (text != records::kNeedsEmailText) auth.flows().finish(bound);
                     return void(reply.reject(std::move(text)));
                   }
                   // Every other answer uses up the ticket, whether it is a success, a 426 or,
                   // say, a 500. After a 500 the user has to start signing in again, because holds
                   // will no longer find the flow.
                   auth.flows().finish(bound);
                   if (result->success()) return apply_sign_in(auth, kExchangePath, *result, reply);
                   if (result->status == 426)
                     return void(reply.reject(handle_upgrade_required(auth, *result)));
                   reply.reject(api_error_from_response("POST", kExchangePath, *result));
                 });
  return {};
}

// Sends a request with the session's token and decodes the answer as T. Without a continuation the
// decoded value is the reply; with one, the continuation takes over the reply and must settle it
// on each of its paths.
template <typename T>
void authorized(AuthState& auth, AuthorizedRequest request, Reply reply,
                std::function<void(T, const Reply&)> then = nullptr) {
  send_authorized<T>(auth, std::move(request),
                     [reply, then = std::move(then)](std::expected<T, RequestError> result) {
                       // Only the message is passed on. A caller that needs the status of a
                       // failure has to use send_authorized directly, as connection_exchange does.
                       if (!result) return void(reply.reject(std::move(result.error().message)));
                       if (then) return then(std::move(*result), reply);
                       answer(reply, *result);
                     });
}

dispatch::Deferred auth_me(AuthState& auth, const dispatch::Request& request) {
  // Must be read before the request starts, as it marks the session the answer will belong to. If
  // it is 4 now and 5 when the answer arrives, the answer is not stored.
  std::uint64_t generation = auth.session_generation();
  authorized<records::UserResponse>(
      auth, {"GET", "/v1/me", std::nullopt}, request.reply,
      [&auth, generation](records::UserResponse user, const Reply& reply) {
        // There are three outcomes: an error rejects, true means the user was stored, and false
        // means the session has moved on. In the last case the reply is the current session's
        // cached user, or the not-signed-in text if there is none.
        auto applied = auth.set_user(user, generation);
        if (!applied) return void(reply.reject(std::move(applied.error())));
        if (*applied) return answer(reply, user);
        // The session changed while the answer was out: it speaks for an
        // account that is no longer the signed-in one.
        if (auto current = auth.cached_user()) return answer(reply, *current);
        reply.reject(std::string(kNotSignedInText));
      });
  return {};
}

dispatch::Deferred auth_session(AuthState& auth, const dispatch::Request& request) {
  restore_session(auth, [reply = request.reply](
                            std::expected<std::optional<records::UserResponse>, std::string> user) {
    // The result is an optional inside an expected. An error rejects, but an empty optional is a
    // normal answer: nobody is signed in, and the caller gets null.
    if (!user) return void(reply.reject(std::move(user.error())));
    if (!*user) return void(reply.resolve("null"));
    answer(reply, **user);
  });
  return {};
}

// Signs out under the refresh lock, so a renewal in flight cannot store a
// session after it; the service hears of it afterwards, best effort.
dispatch::Deferred auth_logout(AuthState& auth, const dispatch::Request& request) {
  auth.refresh_lock().acquire([&auth, reply = request.reply](AsyncLock::Holder holder) {
    // Has to be read before the next line clears it, since the service is told which token to end.
    auto token = auth.load_refresh_token();
    // The outcome is kept rather than acted on at once, so the session in memory is cleared even
    // if removing the stored token fails.
    auto cleared = auth.clear_refresh_token();
    auth.clear_session();
    // This is the only copy of the holder, so the lock is released here and the next waiter need
    // not wait for the logout request.
    holder.reset();
    // The reply depends on the local clearing alone; what the service says cannot turn a logout
    // into a failure.
    auto finish = [reply, cleared] {
      if (!cleared) return void(reply.reject(cleared.error()));
      reply.resolve("null");
    };
    // With no token to end, or none that could be read, there is nothing to send and the reply is
    // settled at once.
    if (!token || !*token) return finish();
    records::RefreshRequest body{std::move(**token)};
    // The answer is ignored, but the reply still waits until the request has ended, with or
    // without one.
    send_anonymous(auth, "POST", "/v1/auth/logout", "", records::request_body(body),
                   [finish](http::Result) { finish(); });
  });
  return {};
}

dispatch::Deferred connection_start(AuthState& auth, const std::string& provider,
                                    const dispatch::Request& request) {
  if (refuse_provider(provider, request.reply)) return {};
  // Works like oauth_start, except that the request carries the session's token and the flow is
  // recorded as a link. The two kinds are kept apart, so a sign-in ticket does not pass the check
  // of connection_exchange.
  std::string state = PendingFlows::new_state();
  authorized<records::OAuthStartResponse>(
      auth, {"GET", "/v1/me/connections/" + provider + "/start", std::nullopt, "?state=" + state},
      request.reply,
      [&auth, provider, state](records::OAuthStartResponse started, const Reply& reply) {
        open_flow(auth, FlowKind::Link, provider, state, started.authorization_url, kLinkOpenPrefix,
                  reply);
      });
  return {};
}

dispatch::Deferred connection_exchange(AuthState& auth, const std::string& provider,
                                       const std::string& ticket,
                                       const dispatch::Request& request) {
  if (refuse_provider(provider, request.reply)) return {};
  // Checked before the pending flow, so a signed-out caller is told to sign in rather than to
  // start linking again.
  if (!auth.access_token()) {
    request.reply.reject(std::string(kNotSignedInText));
    return {};
  }
  // Trimmed before the lookup, so a ticket pasted as " abc " is both checked and sent as "abc".
  records::ConnectionExchangeRequest body{std::string(base::trim_whitespace(ticket))};
  // Unlike the sign-in exchange, this one also matches the provider: a link begun for one provider
  // cannot be completed under another.
  if (!auth.flows().holds(FlowKind::Link, provider, body.ticket)) {
    request.reply.reject(std::string(kNoLinkWaitingText));
    return {};
  }
  std::string bound = body.ticket;
  send_authorized<records::ConnectionsResponse>(
      auth, {"POST", "/v1/me/connections/" + provider + "/exchange", records::request_body(body)},
      [&auth, bound,
       reply = request.reply](std::expected<records::ConnectionsResponse, RequestError> result) {
        if (!result) {
          // An error with a status is an answer from the service and ends the flow. One without a
          // status leaves it pending, so the same ticket can be sent again.
          if (result.error().status) auth.flows().finish(bound);
          return void(reply.reject(std::move(result.error().message)));
        }
        auth.flows().finish(bound);
        answer(reply, *result);
      });
  return {};
}

dispatch::Deferred connection_disconnect(AuthState& auth, const std::string& provider,
                                         const dispatch::Request& request) {
  if (refuse_provider(provider, request.reply)) return {};
  // No continuation is given, so the connections in the service's answer go back to the caller as
  // decoded.
  authorized<records::ConnectionsResponse>(
      auth, {"DELETE", "/v1/me/connections/" + provider, std::nullopt}, request.reply);
  return {};
}

// For handlers that need nothing but the state and the request. Commands with named arguments are
// added to the table directly.
template <typename Body>
void add_async(dispatch::CommandTable& table, std::string_view name, Body body) {
  table.add(dispatch::command(name, dispatch::Mode::Async, std::move(body),
                              dispatch::managed<AuthState>("auth"), dispatch::whole_request()));
}

}  // namespace

// The argument descriptors must stand in the same order as the handler's parameters, as they are
// matched by position. The quoted names are the keys callers use, so changing one breaks its
// callers even though the code still builds.
void register_account_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::managed;
  using dispatch::optional_arg;
  using dispatch::whole_request;
  auto async = dispatch::Mode::Async;
  // The lambda only fixes the registering flag; auth_register below differs from it in that flag
  // alone.
  table.add(dispatch::command(
      "auth_login", async,
      [](AuthState& auth, const std::string& email, const std::string& password,
         const dispatch::Request& request) {
        return credentials_command(auth, email, password, false, request);
      },
      managed<AuthState>("auth"), arg<std::string>("email"), arg<std::string>("password"),
      whole_request()));
  table.add(dispatch::command(
      "auth_register", async,
      [](AuthState& auth, const std::string& email, const std::string& password,
         const dispatch::Request& request) {
        return credentials_command(auth, email, password, true, request);
      },
      managed<AuthState>("auth"), arg<std::string>("email"), arg<std::string>("password"),
      whole_request()));
  add_async(table, "auth_session", auth_session);
  add_async(table, "auth_me", auth_me);
  add_async(table, "auth_logout", auth_logout);
  table.add(dispatch::command("auth_oauth_start", async, oauth_start, managed<AuthState>("auth"),
                              arg<std::string>("provider"), whole_request()));
  // The address is optional because a first exchange may go without it; it is supplied when the
  // service has asked for one.
  table.add(dispatch::command("auth_oauth_exchange", async, oauth_exchange,
                              managed<AuthState>("auth"), arg<std::string>("ticket"),
                              optional_arg<std::string>("email"), whole_request()));
  add_async(table, "auth_connections",
            [](AuthState& auth, const dispatch::Request& request) -> dispatch::Deferred {
              authorized<records::ConnectionsResponse>(
                  auth, {"GET", "/v1/me/connections", std::nullopt}, request.reply);
              return {};
            });
  table.add(dispatch::command("auth_connection_start", async, connection_start,
                              managed<AuthState>("auth"), arg<std::string>("provider"),
                              whole_request()));
  table.add(dispatch::command("auth_connection_exchange", async, connection_exchange,
                              managed<AuthState>("auth"), arg<std::string>("provider"),
                              arg<std::string>("ticket"), whole_request()));
  table.add(dispatch::command("auth_connection_disconnect", async, connection_disconnect,
                              managed<AuthState>("auth"), arg<std::string>("provider"),
                              whole_request()));
  add_async(table, "account_status",
            [](AuthState& auth, const dispatch::Request& request) -> dispatch::Deferred {
              authorized<records::AccountStatusResponse>(
                  auth, {"GET", "/v1/me/account", std::nullopt}, request.reply);
              return {};
            });
  // The confirmation is trimmed and sent along; it is not compared here with the signed-in user's
  // address, so a mismatch is for the service to judge.
  table.add(dispatch::command(
      "account_request_deletion", async,
      [](AuthState& auth, const std::string& confirm,
         const dispatch::Request& request) -> dispatch::Deferred {
        records::AccountDeletionRequest body{std::string(base::trim_whitespace(confirm))};
        authorized<records::AccountDeletionResponse>(
            auth, {"POST", "/v1/me/account/deletion", records::request_body(body)}, request.reply);
        return {};
      },
      managed<AuthState>("auth"), arg<std::string>("confirmEmail"), whole_request()));
  // Uses the same path as the deletion request; the method alone tells them apart, POST to ask and
  // DELETE to withdraw.
  add_async(table, "account_cancel_deletion",
            [](AuthState& auth, const dispatch::Request& request) -> dispatch::Deferred {
              authorized<records::AccountDeletionResponse>(
                  auth, {"DELETE", "/v1/me/account/deletion", std::nullopt}, request.reply);
              return {};
            });
}

}  // namespace torvex::auth
