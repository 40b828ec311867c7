/*
 * Makes the bridge's access token from OpenSSL's random bytes and checks a given token against the
 * expected one.
 */
#include "app/src/bridge/token.h"

#include <array>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace torvex::bridge {

std::expected<std::string, std::string> generate_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected("the random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High four bits first, so 0x3F gives "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

bool token_matches(std::string_view expected, std::string_view given) {
  // An empty expected token matches nothing, and CRYPTO_memcmp needs equal lengths.
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace torvex::bridge
