#pragma once
// The shared request path to the cloud service: the authorised JSON request
// (bearer token, one renewal on 401, the 426 gate, the answer decoded into
// its record), and the texts of requests that got no answer or a refusal.
// Every operation answers through a continuation run on the runtime's
// workers, so no worker waits on the network.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/src/auth/auth_state.h"
#include "app/src/http/message.h"
#include "app/src/records/cloud_auth.h"
#include "app/src/records/cloud_auth_errors.h"
#include "core/src/json/codec.h"

namespace torvex::auth {

/// A failed request: the text the user sees, and the status of the answer
/// that refused it (none when no answer came or a 2xx one did not read).
struct RequestError {
  std::string message;
  std::optional<int> status;

  const std::string& display() const { return message; }
};

struct AuthorizedRequest {
  std::string method = "GET";
  std::string path;  // begins with "/"
  /// Sent as "application/json" when present.
  std::optional<std::string> json_body;
  /// Added to the address only ("?…"); logs name the path alone.
  std::string query;
  /// The answer's size cap when larger than a JSON answer's (kJsonAnswerCap).
  std::optional<std::size_t> answer_cap;
};

/// What part of an error answer's body goes to the log, and of its message
/// to the page.
inline constexpr std::size_t kLoggedBodyPrefix = 512;
inline constexpr std::size_t kShownMessageCap = 1024;

/// Whether a token from the service is fit to send back: header-safe token
/// characters only, and of a sane length.
bool plausible_token(std::string_view token);

/// Whether both tokens of a sign-in or refresh answer are plausible.
bool plausible_tokens(const records::AuthResponse& answer);

using ResponseDone = std::function<void(std::expected<http::Response, RequestError>)>;

/// The user's text for a request that got no answer.
std::string network_error_message(const http::Failure& failure);

/// The text without a leading "invalid request: ".
std::string strip_invalid_request_prefix(std::string_view text);

/// The user's text for an answer outside 200-299, after its log event and
/// its line on standard error.
std::string api_error_from_response(std::string_view method, std::string_view path,
                                    const http::Response& response,
                                    records::RequestAuth auth = records::RequestAuth::Anonymous);

/// The text of a 2xx answer whose body broke off or does not read.
std::string unexpected_response_text(const AuthState& auth, std::string_view path,
                                     const http::Failure* broken_off);

/// The text of a request that failed before a whole answer came: a 2xx one
/// whose body broke off reads as unexpected, anything else as no answer.
std::string no_answer_text(const AuthState& auth, std::string_view path,
                           const http::Failure& failure);

/// The authorised request up to a 2xx answer, whose body the caller reads.
void send_authorized_response(AuthState& auth, AuthorizedRequest request, ResponseDone done);

/// The authorised request with its answer decoded as T.
template <typename T>
void send_authorized(AuthState& auth, AuthorizedRequest request,
                     std::function<void(std::expected<T, RequestError>)> done) {
  std::string path = request.path;
  send_authorized_response(auth, std::move(request),
                           [&auth, path = std::move(path), done = std::move(done)](
                               std::expected<http::Response, RequestError> answer) {
                             if (!answer) return done(std::unexpected(std::move(answer.error())));
                             auto decoded = json::from_text<T>(answer->body);
                             if (!decoded) {
                               return done(std::unexpected(RequestError{
                                   unexpected_response_text(auth, path, nullptr), std::nullopt}));
                             }
                             done(std::move(*decoded));
                           });
}

}  // namespace torvex::auth
