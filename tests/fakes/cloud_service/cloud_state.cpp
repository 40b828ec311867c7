/*
 * Turns passwords and tokens into hex digests fit for storing. hash_password draws a random salt,
 * runs derive and keeps the round count beside the result, so password_matches can repeat the
 * derivation from the stored record alone. sha256_hex is the separate path, one unsalted pass.
 */
#include "tests/fakes/cloud_service/cloud_state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace torvex::fakes {

namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// The salt goes in as the text it is stored as: hash_password passes 32 hex characters, not the 16
// random bytes behind them. Both callers must keep to that form, or stored hashes stop matching.
std::string derive(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                    sizeof out, out);
  return hex(out, sizeof out);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(digest, length);
}

PasswordHash hash_password(std::string_view password, std::uint32_t iterations) {
  unsigned char salt[16];
  RAND_bytes(salt, sizeof salt);
  PasswordHash out;
  out.salt = hex(salt, sizeof salt);
  out.iterations = iterations;
  out.hash = derive(password, out.salt, iterations);
  return out;
}

bool password_matches(const PasswordHash& stored, std::string_view password) {
  // A default PasswordHash has zero iterations and matches no password.
  if (stored.iterations == 0) return false;
  std::string candidate = derive(password, stored.salt, stored.iterations);
  return candidate.size() == stored.hash.size() &&
         CRYPTO_memcmp(candidate.data(), stored.hash.data(), candidate.size()) == 0;
}

}  // namespace torvex::fakes
