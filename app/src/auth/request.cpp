/*
 * Sends cloud requests with the session's access token and turns whatever goes wrong into text for
 * the caller. A request starts in send_authorized_response and runs through send_attempt; a first
 * 401 goes to refresh_access_token and the request is sent once more with the token that comes
 * back. The error text and token checks are shared with the refresh code, which calls them for its
 * own request.
 */
#include "app/src/auth/request.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/src/auth/refresh.h"
#include "core/src/log/log.h"

namespace torvex::auth {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::auth";
constexpr std::string_view kInvalidRequestPrefix = "invalid request: ";

// Shows an absent message too, so the line tells "no message" from "".
std::string render_server_message(const std::optional<std::string>& message) {
  return message ? fmt::format("Some({})", log::debug_quote(*message)) : std::string("None");
}

// A status in the failure means the answer had begun before it broke off. With 200 the caller
// reports an unexpected response instead of a network error; a timeout keeps its own message.
bool broke_off_in_success(const http::Failure& failure) {
  return failure.status && *failure.status >= 200 && *failure.status < 300 &&
         failure.kind != http::FailureKind::timeout;
}

// Shared by both tries and kept alive by their callbacks. The AuthState is held by plain pointer,
// so it must outlive the request.
struct Attempt {
  AuthState* auth;
  AuthorizedRequest request;
  ResponseDone done;
};

// Index 0 is the first try and 1 the repeat after a refresh. Each path either calls done once or
// passes the attempt on to the refresh.
void send_attempt(std::shared_ptr<Attempt> attempt, std::string token, int index) {
  AuthState& auth = *attempt->auth;
  http::Request r =
      auth.new_request(attempt->request.method, attempt->request.path + attempt->request.query);
  r.headers.add("Authorization", "Bearer " + token);
  if (attempt->request.json_body) {
    r.headers.add("Content-Type", "application/json");
    // Copied, not moved, because the repeat builds its request from the same attempt.
    r.body = *attempt->request.json_body;
  }
  if (attempt->request.answer_cap) r.body_cap = *attempt->request.answer_cap;
  // The token is captured so that the refresh knows which one was refused: if the session already
  // holds another, that one is used without a new exchange.
  auth.client().start(std::move(r), [attempt, token, index](http::Result result) {
    AuthState& auth = *attempt->auth;
    const auto& req = attempt->request;
    // Captures by reference and is only called before this callback returns; the refresh callback
    // below outlives it and captures the attempt itself.
    auto fail = [&](std::string text, std::optional<int> status) {
      attempt->done(std::unexpected(RequestError{std::move(text), status}));
    };
    if (!result) return fail(no_answer_text(auth, req.path, result.error()), std::nullopt);
    int status = result->status;
    if (status == 401 && index == 0) {
      refresh_access_token(auth, token, [attempt](std::expected<std::string, std::string> fresh) {
        if (!fresh) {
          // Carries the 401 of the original request even if the refresh failed for another reason,
          // such as no connection; the text tells which.
          attempt->done(std::unexpected(RequestError{std::move(fresh.error()), 401}));
          return;
        }
        send_attempt(attempt, std::move(*fresh), 1);
      });
      return;
    }
    if (result->success()) return attempt->done(std::move(*result));
    if (status == 426) return fail(handle_upgrade_required(auth, *result), status);
    // Reached only on the repeat: the refreshed token was refused too, and another refresh could
    // loop without end.
    if (status == 401) return fail(std::string(kSessionExpiredText), status);
    // Passes the path without the query, which therefore stays out of the logged path.
    fail(api_error_from_response(req.method, req.path, *result, records::RequestAuth::Authorized),
         status);
  });
}

// At most `cap` bytes of `text`, not cut inside a UTF-8 sequence, marked
// when cut.
std::string bounded(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return std::string(text);
  // The text is longer than cap, so reading text[end] stays in range. With cap 4 and "abc€" (6
  // bytes), index 4 is inside the euro sign; end steps back to 3 and the result is "abc… (6
  // bytes)". The marker comes on top of the cap.
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}… ({} bytes)", text.substr(0, end), text.size());
}

}  // namespace

std::string network_error_message(const http::Failure& failure) {
  if (failure.kind == http::FailureKind::timeout) {
    return "The server took too long to respond. Check your connection and try again.";
  }
  if (failure.kind == http::FailureKind::connect) {
    return "Couldn't reach Torvexd's servers. Check your connection and try again.";
  }
  return "Network error: " + failure.description;
}

// Removes the prefix once; text without it comes back unchanged.
std::string strip_invalid_request_prefix(std::string_view text) {
  if (text.starts_with(kInvalidRequestPrefix)) text.remove_prefix(kInvalidRequestPrefix.size());
  return std::string(text);
}

// Admits the characters of base64, base64url and dotted tokens. Spaces, quotes, control characters
// and line breaks fail, so a token cannot end its header line early. A length of exactly 8192
// still passes.
bool plausible_token(std::string_view token) {
  constexpr std::size_t kMaxToken = 8192;
  if (token.empty() || token.size() > kMaxToken) return false;
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// One bad token refuses the whole answer; the refresh checks this before it stores either of them.
bool plausible_tokens(const records::AuthResponse& answer) {
  return plausible_token(answer.access_token) && plausible_token(answer.refresh_token);
}

std::string api_error_from_response(std::string_view method, std::string_view path,
                                    const http::Response& response, records::RequestAuth auth) {
  // The body is outside data of any size (and may echo the request): the
  // log and standard error get a bounded prefix, the page a bounded message.
  const std::string body = bounded(response.body, kLoggedBodyPrefix);
  // Read from the whole body, since a JSON text cut at the log limit would no longer parse.
  std::optional<std::string> message = records::server_message(response.body);
  if (message) *message = bounded(*message, kShownMessageCap);
  std::string status = response.status_text();
  bool server_fault = response.status >= 500 && response.status <= 599;
  std::string rendered = render_server_message(message);
  TORVEX_LOG(server_fault ? log::Level::Error : log::Level::Warn, kTarget,
             server_fault ? "cloud API returned a server error" : "cloud API returned an error",
             log::display("method", method), log::display("path", path),
             log::display("status", status), log::display("server_msg", rendered),
             log::debug("response_body", body));
  std::string line = fmt::format("{}; method={}; path={}; status={}; server_msg={}; body={}\n",
                                 server_fault ? "cloud API server error" : "cloud API error",
                                 method, path, status, rendered, body);
  // Written by length and not as a format string, so percent signs or zero bytes from the server
  // come out as they are.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return records::error_status_text(static_cast<std::uint16_t>(response.status), message, auth);
}

// A null broken_off means that the answer arrived whole but its content could not be used; the
// text then names the full address.
std::string unexpected_response_text(const AuthState& auth, std::string_view path,
                                     const http::Failure* broken_off) {
  if (broken_off) return "unexpected response from server: " + broken_off->description;
  return records::decode_failure_text(auth.api_url(path));
}

std::string no_answer_text(const AuthState& auth, std::string_view path,
                           const http::Failure& failure) {
  if (broke_off_in_success(failure)) return unexpected_response_text(auth, path, &failure);
  return network_error_message(failure);
}

void send_authorized_response(AuthState& auth, AuthorizedRequest request, ResponseDone done) {
  auto token = auth.access_token();
  if (!token) {
    // Handed to post, so this answer comes the way HTTP completions do. It has no status because
    // no request was sent.
    auth.post([done = std::move(done)] {
      done(std::unexpected(RequestError{std::string(kNotSignedInText), std::nullopt}));
    });
    return;
  }
  auto attempt = std::make_shared<Attempt>(Attempt{&auth, std::move(request), std::move(done)});
  send_attempt(std::move(attempt), std::move(*token), 0);
}

}  // namespace torvex::auth
