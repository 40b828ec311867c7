#pragma once
// The Secret Service back-end of the credential store (libsecret): one item
// in the default collection per entry, attributes "target" and "user". The
// schema name is not matched, so items other tools store with the same two
// attributes are found too.

#include <expected>
#include <string>
#include <string_view>

#include "platform/credentials/credentials.h"

namespace torvex::platform::credentials::secret_service {

std::expected<void, std::string> connect();
/// The stored blob (UTF-16LE bytes), NoEntry, or a failure.
std::expected<std::string, Error> lookup(std::string_view target, std::string_view user);
std::expected<void, Error> store(std::string_view target, std::string_view user,
                                 std::string_view blob);
std::expected<void, Error> clear(std::string_view target, std::string_view user);

}  // namespace torvex::platform::credentials::secret_service
