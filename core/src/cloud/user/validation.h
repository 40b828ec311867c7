#pragma once
// The device-side checks of a typed e-mail address and password, before
// either is sent to the cloud service. Lengths count code points; the
// address is compared and stored in its full Unicode lower case.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace torvex::cloud::user {

inline constexpr std::size_t kMaxEmailLength = 254;
inline constexpr std::size_t kMinPasswordLength = 12;
inline constexpr std::size_t kMaxPasswordLength = 128;

/// The address trimmed and lower-cased (root locale, final sigma included),
/// or the text of the first rule it breaks.
std::expected<std::string, std::string> validate_email(std::string_view typed);

/// The password as typed, counted in code points.
std::expected<void, std::string> validate_password(std::string_view typed);

}  // namespace torvex::cloud::user
