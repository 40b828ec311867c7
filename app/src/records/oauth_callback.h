#pragma once
// Payload of "torvex://oauth-callback": the sign-in callback link's ticket
// and error, each null when the link lacks it.

#include <optional>
#include <string>
#include <tuple>

#include "core/src/json/record.h"

namespace torvex::records {

struct OAuthCallbackPayload {
  std::optional<std::string> ticket;
  std::optional<std::string> error;

  bool operator==(const OAuthCallbackPayload&) const = default;
};

}  // namespace torvex::records

namespace torvex::json {

template <>
struct RecordDesc<records::OAuthCallbackPayload> {
  using R = records::OAuthCallbackPayload;
  static constexpr std::string_view name = "OAuthCallbackPayload";
  static constexpr auto fields =
      std::make_tuple(optional("ticket", &R::ticket), optional("error", &R::error));
};

}  // namespace torvex::json
