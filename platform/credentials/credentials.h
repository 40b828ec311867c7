#pragma once
// The user's credential store: generic entries named by a target and a user,
// each holding one secret. On this system the Secret Service (libsecret)
// keeps them; tests switch to an in-memory store (sim.h). Thread-safe; every
// call may block briefly on the session bus.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace torvex::platform::credentials {

enum class ErrorKind : std::uint8_t {
  NoEntry,  // nothing stored under the entry's name
  Failure,  // the store failed; the description says how
};

struct Error {
  ErrorKind kind = ErrorKind::Failure;
  std::string description;
};

/// One entry of an opened store. The secret travels as UTF-16LE code units
/// without a terminator, the blob other tools of the store read and write.
class Entry {
 public:
  /// The stored secret, NoEntry, or a failure.
  std::expected<std::string, Error> read() const;
  /// Replaces any earlier secret. The text must be UTF-8.
  std::expected<void, Error> write(std::string_view secret) const;
  /// Removes the entry; an absent one is no failure.
  std::expected<void, Error> remove() const;

  const std::string& target() const { return target_; }
  const std::string& user() const { return user_; }

 private:
  friend std::expected<Entry, std::string> open(std::string_view target, std::string_view user);
  Entry(std::string target, std::string user)
      : target_(std::move(target)), user_(std::move(user)) {}
  std::string target_;
  std::string user_;
};

/// Reaches the store and names an entry in it; the store's description when
/// it cannot be reached (no service on the bus).
std::expected<Entry, std::string> open(std::string_view target, std::string_view user);

/// The UTF-16LE blob of a UTF-8 text, and back; text that is not
/// UTF-8 or a blob that is not UTF-16 (odd length, lone surrogate) fail.
std::expected<std::string, std::string> to_utf16le(std::string_view utf8);
std::expected<std::string, std::string> from_utf16le(std::string_view blob);

}  // namespace torvex::platform::credentials
