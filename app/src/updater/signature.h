#pragma once
// Update package signatures in minisign's format: a public key ("Ed", key
// id, Ed25519 key) and a signature file (untrusted comment, "Ed" or the
// prehashed "ED" signature with its key id, trusted comment, and the global
// signature over the signature and the trusted comment). A package counts as
// signed only when the key ids match and both signatures verify.

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace torvex::updater {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct PackageSignature {
  bool prehashed = false;  // "ED": the signature is over BLAKE2b-512 of the file
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

/// The key from its base64 line, or from a whole public-key file (comment
/// line and key line).
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

/// A signature file's four lines.
std::expected<PackageSignature, std::string> parse_signature(std::string_view text);

/// Checks the file at `path` against `signature` made with `key`. Reads the
/// file in pieces for a prehashed signature; a legacy one needs it whole.
std::expected<void, std::string> verify_file(const std::filesystem::path& path,
                                             const PackageSignature& signature,
                                             const PublicKey& key);

}  // namespace torvex::updater
