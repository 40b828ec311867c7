/*
 * Makes 16-byte identifiers that sort by creation time, and prints them. uuid_v7 reads the clock
 * and hands the milliseconds to uuid_v7_at, which fills the whole array with random bytes and then
 * overwrites the time, version and variant bits. That order matters, because filling later would
 * erase the stamp.
 */
#include "core/src/base/uuid.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "platform/clock/clock.h"

namespace torvex::base {

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits: 32 digits and 4
    // hyphens fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

Uuid uuid_v7_at(std::uint64_t unix_ms) {
  Uuid id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    // Falling back to a weak source would risk colliding record ids and
    // file names without anyone noticing.
    std::fputs("fatal: the system random source failed while generating a UUID\n", stderr);
    std::abort();
  }
  for (int i = 0; i < 6; ++i) {
    // Most significant byte first: i = 0 takes bits 40-47 and i = 5 takes bits 0-7, so comparing
    // bytes in order compares times.
    id.bytes[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  }
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | (id.bytes[6] & 0x0f));  // version 7
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3f));  // variant 10
  return id;
}

Uuid uuid_v7() {
  const auto since_epoch = platform::clock::default_clock()->now_system().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge stamp,
  // so it becomes 0.
  return uuid_v7_at(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

}  // namespace torvex::base
