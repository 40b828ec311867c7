/*
 * Builds and writes the request bodies of the account side and reads the answers that need special
 * handling. Writing goes through the `RecordDesc` tables of the header. The two error-body readers
 * turn a failed read into an empty optional, whereas `AuthResponse` passes the reader's error on
 * to the caller.
 */
#include "app/src/records/cloud_auth.h"

#include "core/src/base/text.h"

namespace torvex::records {

OAuthExchangeRequest oauth_exchange_request(std::string_view ticket,
                                            std::optional<std::string_view> email) {
  OAuthExchangeRequest req;
  req.ticket = std::string(base::trim_whitespace(ticket));
  if (email) {
    const std::string_view trimmed = base::trim_whitespace(*email);
    // A blank address such as "  " trims to nothing and leaves `email` empty, so the body carries
    // null instead of an empty string.
    if (!trimmed.empty()) req.email = std::string(trimmed);
  }
  return req;
}

// These overloads dereference the result without testing it, which rests on these records being
// writable without failure. Keep that true when adding a field.
std::string request_body(const CredentialsRequest& request) { return *json::to_text(request); }
std::string request_body(const OAuthExchangeRequest& request) { return *json::to_text(request); }
std::string request_body(const RefreshRequest& request) { return *json::to_text(request); }
std::string request_body(const ConnectionExchangeRequest& request) {
  return *json::to_text(request);
}
std::string request_body(const AccountDeletionRequest& request) { return *json::to_text(request); }

std::optional<ApiErrorBody> read_api_error_body(std::string_view text) {
  auto body = json::from_text<ApiErrorBody>(text);
  if (!body) return std::nullopt;
  return std::move(*body);
}

std::optional<UpgradeRequiredBody> read_upgrade_required_body(std::string_view text) {
  auto body = json::from_text<UpgradeRequiredBody>(text);
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace torvex::records

namespace torvex::json {

// This specialisation replaces the general codec so that no writer exists, and therefore has to
// choose the form itself: an object is read by key, an array by position in the field table.
Result<void> Codec<records::AuthResponse>::read(Reader& r, records::AuthResponse& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Object) return detail::read_object(r, out);
  if (*kind == Kind::Array) return detail::read_array(r, out);
  return invalid_type(r, "struct AuthResponse");
}

}  // namespace torvex::json
