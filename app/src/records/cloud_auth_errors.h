#pragma once
// How a failed cloud answer becomes the text the user sees: the status table,
// the provider sign-in's own 400 rule, the 426 upgrade gate and the text of a
// 2xx body that does not read. Pure functions; the request path logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/records/results_status.h"

namespace torvex::records {

/// Whether the request carried the session's bearer token.
enum class RequestAuth : std::uint8_t { Anonymous, Authorized };

inline constexpr std::string_view kUpgradeRequiredText = "upgrade_required";
inline constexpr std::string_view kNeedsEmailText = "needs_email";

/// The server's message in an error body, or nullopt when the body is no
/// `ApiErrorBody`.
std::optional<std::string> server_message(std::string_view body);

/// The user's text for an answer outside 200-299 (not 426, and not the first
/// 401 of an authorised request, which renews the session instead).
std::string error_status_text(std::uint16_t status, std::optional<std::string_view> message,
                              RequestAuth auth);

/// `auth_oauth_exchange`'s text for a 400 answer with this body.
std::string oauth_exchange_bad_request_text(std::string_view body);

/// Records a 426 answer in the gate (the flag, and the body's minimum version,
/// an absent one replacing an earlier one); returns "upgrade_required".
std::string apply_upgrade_required(std::string_view body, UpgradeStatus& gate);

/// The text of a 2xx answer whose body does not read; the reader's own
/// message stays out of it.
std::string decode_failure_text(std::string_view url);

}  // namespace torvex::records
