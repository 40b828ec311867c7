/*
 * Maps failed cloud answers to the text shown to the user. `error_status_text` is the general
 * table, and `oauth_exchange_bad_request_text` replaces its 400 row for the provider sign-in. A
 * 426 goes to `apply_upgrade_required`, which also changes the caller's gate. Two results,
 * `needs_email` and `upgrade_required`, are fixed codes rather than sentences.
 */
#include "app/src/records/cloud_auth_errors.h"

#include <fmt/format.h>

#include "app/src/records/cloud_auth.h"

namespace torvex::records {
namespace {

constexpr std::string_view kInvalidRequestPrefix = "invalid request: ";

// Strips the prefix once and only at the start: "invalid request: bad ticket" becomes "bad
// ticket", and other text passes unchanged.
std::string without_invalid_request(std::string_view message) {
  if (message.starts_with(kInvalidRequestPrefix))
    message.remove_prefix(kInvalidRequestPrefix.size());
  return std::string(message);
}

}  // namespace

std::optional<std::string> server_message(std::string_view body) {
  auto parsed = read_api_error_body(body);
  if (!parsed) return std::nullopt;
  return std::move(parsed->error);
}

std::string error_status_text(std::uint16_t status, std::optional<std::string_view> message,
                              RequestAuth auth) {
  if (status == 400) {
    if (!message) return "Please check your details and try again.";
    return without_invalid_request(*message);
  }
  if (status == 401) {
    // A 401 that survives the refresh on an authorised request means the
    // session is gone, not that a password was wrong.
    if (auth == RequestAuth::Authorized) return "Your session has expired. Please sign in again.";
    return "Incorrect email or password.";
  }
  // From here to the 5xx row the server's message is ignored, even when there is one.
  if (status == 409) return "That email is already registered. Try signing in instead.";
  if (status >= 500 && status <= 599) {
    return "Torvexd's servers hit a problem. Try again in a moment.";
  }
  // Reached by statuses without a row of their own, such as 404 or 429. The generic text replaces
  // a missing message, not an empty one.
  if (!message) return "Something went wrong. Try again.";
  return std::string(*message);
}

std::string oauth_exchange_bad_request_text(std::string_view body) {
  auto message = server_message(body);
  if (!message) return "Please check your details and try again.";
  // Searches anywhere in the message, so the prefix need not be stripped first. The caller gets
  // the code `needs_email` instead of the server's sentence.
  if (message->find("email is required") != std::string::npos) return std::string(kNeedsEmailText);
  return without_invalid_request(*message);
}

std::string apply_upgrade_required(std::string_view body, UpgradeStatus& gate) {
  // Set before the body is read, so a 426 with an unreadable body still closes the gate.
  gate.required = true;
  auto parsed = read_upgrade_required_body(body);
  // Assigned in both cases, so a version left by an earlier 426 does not outlive an answer that
  // names none.
  gate.minimum_version = parsed ? parsed->minimum_version : std::nullopt;
  return std::string(kUpgradeRequiredText);
}

std::string decode_failure_text(std::string_view url) {
  return fmt::format("unexpected response from server: error decoding response body for url ({})",
                     url);
}

}  // namespace torvex::records
