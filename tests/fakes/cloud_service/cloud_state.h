/*
 * Defines plain value records and, for each, a RecordDesc that pairs JSON member names with struct
 * fields. SavedCloud is the root: CloudStore turns it to and from text as one document, and the
 * nested records follow through their own descriptors. Records point at one another by value, such
 * as an e-mail or a clip id, and nothing here checks that the target exists. A field added to a
 * struct also needs an entry in its descriptor to be stored.
 */
#pragma once
// The cloud model's lasting state as the local service keeps it across
// restarts (state.json): accounts with salted password hashes, hashes of the
// live refresh tokens and share tokens, upload intents, stored objects,
// committed clips, shares, linked identities and pending deletions. Plain
// records; the model owns the live copies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/src/records/cloud_auth.h"
#include "app/src/records/cloud_clips.h"
#include "core/src/base/uuid.h"
#include "core/src/json/record.h"
#include "core/src/json/time_tuple.h"
#include "core/src/json/uuid_codec.h"

namespace torvex::fakes {

/// PBKDF2-HMAC-SHA256 of a password; salt and hash as lower-case hex.
struct PasswordHash {
  // The derivation takes this hex text itself, not the bytes it encodes.
  std::string salt;
  std::string hash;
  // Kept with each hash, so a changed round count for new passwords leaves older hashes checkable.
  // The default of zero matches nothing.
  std::uint32_t iterations = 0;

  // Compares the records field by field. Two hashes of one password normally differ through their
  // salts, so checking a password takes password_matches.
  bool operator==(const PasswordHash&) const = default;
};

/// A new salt, hashed with `iterations` rounds.
PasswordHash hash_password(std::string_view password, std::uint32_t iterations);
/// Whether `password` is the one `stored` was made from (constant time).
bool password_matches(const PasswordHash& stored, std::string_view password);
/// SHA-256 as lower-case hex: how tokens are kept.
std::string sha256_hex(std::string_view bytes);

struct SavedAccount {
  records::UserResponse user;
  std::optional<PasswordHash> password;  // none: signed up with a provider
};

// Holds a digest, so the token cannot be given out again from the saved state; to find its entry,
// hash the token with sha256_hex first.
struct SavedToken {
  std::string sha256;  // of the token
  std::string email;
};

struct SavedLink {
  std::string email;
  std::string provider;
  std::optional<std::string> username;
  json::TimeTuple connected_at;
};

// The deadline is stored beside the request time instead of being worked out from it, so a pending
// deletion keeps the deadline it was given.
struct SavedDeletion {
  std::string email;
  json::TimeTuple requested_at;
  json::TimeTuple delete_after;
};

// Keeps the announced request whole beside the key and signature, so all three are still at hand
// after a restart.
struct SavedUpload {
  std::string upload_id;
  records::UploadIntentRequest request;
  std::string key;
  std::string signature;
  base::Uuid user_id;
};

// Describes stored bytes without holding them; the bytes lie in the data folder under the same
// key.
struct SavedObject {
  std::string key;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// The id names a share without its token, of which only the digest is kept.
struct SavedShare {
  std::string token_sha256;
  base::Uuid id;
  std::string clip_id;
  json::TimeTuple created_at;
  json::TimeTuple expires_at;
};

struct SavedCloud {
  std::uint32_t version = 1;
  std::vector<SavedAccount> accounts;
  std::vector<SavedToken> refresh_tokens;
  std::vector<SavedLink> links;
  std::vector<SavedDeletion> deletions;
  std::vector<SavedUpload> uploads;
  std::vector<SavedObject> objects;
  std::vector<records::ClipResponse> clips;
  std::vector<SavedShare> shares;
};

}  // namespace torvex::fakes

namespace torvex::json {

// The quoted names are the form on disk. Renaming a C++ member changes only this table, but
// renaming a quoted one stops older state files from matching it.
template <>
struct RecordDesc<fakes::PasswordHash> {
  using R = fakes::PasswordHash;
  static constexpr std::string_view name = "PasswordHash";
  static constexpr auto fields =
      std::make_tuple(required("salt", &R::salt), required("hash", &R::hash),
                      required("iterations", &R::iterations));
};

// The password is optional here because an account made through a provider has none.
template <>
struct RecordDesc<fakes::SavedAccount> {
  using R = fakes::SavedAccount;
  static constexpr std::string_view name = "SavedAccount";
  static constexpr auto fields =
      std::make_tuple(required("user", &R::user), optional("password", &R::password));
};

template <>
struct RecordDesc<fakes::SavedToken> {
  using R = fakes::SavedToken;
  static constexpr std::string_view name = "SavedToken";
  static constexpr auto fields =
      std::make_tuple(required("sha256", &R::sha256), required("email", &R::email));
};

template <>
struct RecordDesc<fakes::SavedLink> {
  using R = fakes::SavedLink;
  static constexpr std::string_view name = "SavedLink";
  static constexpr auto fields = std::make_tuple(
      required("email", &R::email), required("provider", &R::provider),
      optional("username", &R::username), required("connected_at", &R::connected_at));
};

template <>
struct RecordDesc<fakes::SavedDeletion> {
  using R = fakes::SavedDeletion;
  static constexpr std::string_view name = "SavedDeletion";
  static constexpr auto fields =
      std::make_tuple(required("email", &R::email), required("requested_at", &R::requested_at),
                      required("delete_after", &R::delete_after));
};

template <>
struct RecordDesc<fakes::SavedUpload> {
  using R = fakes::SavedUpload;
  static constexpr std::string_view name = "SavedUpload";
  static constexpr auto fields =
      std::make_tuple(required("upload_id", &R::upload_id), required("request", &R::request),
                      required("key", &R::key), required("signature", &R::signature),
                      required("user_id", &R::user_id));
};

template <>
struct RecordDesc<fakes::SavedObject> {
  using R = fakes::SavedObject;
  static constexpr std::string_view name = "SavedObject";
  static constexpr auto fields = std::make_tuple(
      required("key", &R::key), required("bytes", &R::bytes), required("sha256", &R::sha256));
};

template <>
struct RecordDesc<fakes::SavedShare> {
  using R = fakes::SavedShare;
  static constexpr std::string_view name = "SavedShare";
  static constexpr auto fields =
      std::make_tuple(required("token_sha256", &R::token_sha256), required("id", &R::id),
                      required("clip_id", &R::clip_id), required("created_at", &R::created_at),
                      required("expires_at", &R::expires_at));
};

// Each list is marked required. A new list added the same way would be missing from files saved
// earlier, and CloudStore::load moves a file that does not parse aside and starts empty, so such a
// change needs thought for existing data folders.
template <>
struct RecordDesc<fakes::SavedCloud> {
  using R = fakes::SavedCloud;
  static constexpr std::string_view name = "SavedCloud";
  static constexpr auto fields =
      std::make_tuple(required("version", &R::version), required("accounts", &R::accounts),
                      required("refresh_tokens", &R::refresh_tokens), required("links", &R::links),
                      required("deletions", &R::deletions), required("uploads", &R::uploads),
                      required("objects", &R::objects), required("clips", &R::clips),
                      required("shares", &R::shares));
};

}  // namespace torvex::json
