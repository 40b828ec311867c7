/*
 * Describes the bodies for cloud clips, uploads and share links as value structs with a field
 * table for each. An upload runs from `UploadIntentRequest` to `UploadIntentResponse`, which says
 * where and with which headers to send the data, and then to `CompleteUploadResponse`.
 * `ClipResponse` is the shared piece, nested in the completion, playback and delete answers and
 * listed in `ClipList`. In the tables `optional` lets a key be missing, `required` does not, and
 * `defaulted` supplies a value.
 */
#pragma once
// Bodies the application exchanges with the cloud service about clips in the
// cloud, uploads and share links: the upload intent request (written compact,
// every key always present) and the answers (read whole).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/src/records/enums.h"
#include "app/src/records/rfc3339.h"
#include "core/src/base/uuid.h"
#include "core/src/json/record.h"
#include "core/src/json/time_tuple.h"
#include "core/src/json/uuid_codec.h"

namespace torvex::records {

/// Body of POST "/v1/uploads".
struct UploadIntentRequest {
  UploadKind kind = UploadKind::LibraryClip;
  // An empty optional is written as null, not left out, and the same holds for the other optional
  // members of this request.
  std::optional<base::Uuid> clip_id;
  std::string content_type;
  std::int64_t size_bytes = 0;
  // Milliseconds, whereas `ClipResponse::duration_s` counts seconds: a clip of 12000 here
  // corresponds to 12 there.
  std::optional<std::int64_t> duration_ms;
  // Leave the size and frame rate empty when unknown. A 0 would be written as the number 0, which
  // differs from null.
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int32_t> fps;
  std::optional<std::string> title;
  std::optional<std::string> game;
  std::optional<json::TimeTuple> created_at;

  bool operator==(const UploadIntentRequest&) const = default;
};

/// One clip as stored in the cloud.
struct ClipResponse {
  base::Uuid id;
  base::Uuid user_id;
  // This initial value does not stand in for a missing key. `storage_backend` is required, so an
  // answer without it fails to read; the same goes for `visibility`.
  StorageBackend storage_backend = StorageBackend::R2;
  std::string storage_key;
  // Empty when the key is missing or null, so test it before use. `game` behaves the same way.
  std::optional<std::string> thumb_key;
  std::string title;
  std::optional<std::string> game;
  // Seconds in 32 bits, while the upload records hold durations as 64-bit milliseconds. Widen
  // before multiplying by 1000, since the product overflows above 2147483 seconds.
  std::int32_t duration_s = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t fps = 0;
  std::int64_t size_bytes = 0;
  ClipVisibility visibility = ClipVisibility::Private;
  json::TimeTuple created_at;

  bool operator==(const ClipResponse&) const = default;
};

/// A header the direct upload must carry; on the wire a [name, value] pair.
struct RequiredHeader {
  std::string name;
  std::string value;

  bool operator==(const RequiredHeader&) const = default;
};

/// Answer of POST "/v1/uploads".
struct UploadIntentResponse {
  base::Uuid upload_id;
  // `Pending` is just the value of a default-constructed struct; a read answer must carry its own
  // status.
  UploadStatus status = UploadStatus::Pending;
  StorageBackend backend = StorageBackend::R2;
  std::string bucket;
  std::string key;
  std::string upload_url;
  // Elements are read through the hand-written `Codec<RequiredHeader>`, so the wire form is a list
  // of pairs such as `[["content-type","video/mp4"]]`. The vector keeps their order and any
  // repeated names.
  std::vector<RequiredHeader> required_headers;
  json::TimeTuple expires_at;
  std::int64_t max_bytes = 0;
  // Empty means the answer named no duration limit, which is not the same as a limit of 0.
  // `max_bytes` by contrast must be present.
  std::optional<std::int64_t> max_duration_ms;
  bool already_committed = false;  // missing reads false; null fails

  bool operator==(const UploadIntentResponse&) const = default;
};

/// Answer of POST "/v1/uploads/<id>/complete".
struct CompleteUploadResponse {
  base::Uuid upload_id;
  UploadStatus status = UploadStatus::Pending;
  // Nothing in the record ties `clip` or `failure_reason` to `status`, so test each optional
  // itself instead of inferring it from the status.
  std::optional<ClipResponse> clip;
  std::optional<std::string> failure_reason;

  bool operator==(const CompleteUploadResponse&) const = default;
};

// The clip together with an address for playing it. The address comes with its own expiry, so
// store the two together and compare the time before reusing the address.
struct PlaybackResponse {
  ClipResponse clip;  // null fails
  std::string playback_url;
  json::TimeTuple playback_expires_at;

  bool operator==(const PlaybackResponse&) const = default;
};

// The same pairing of address and expiry for a thumbnail, but without the clip, so the caller has
// to remember which clip it asked about.
struct ThumbnailResponse {
  std::string thumbnail_url;
  json::TimeTuple thumbnail_expires_at;

  bool operator==(const ThumbnailResponse&) const = default;
};

struct DeleteClipResponse {
  ClipResponse clip;  // null fails
  // This and `cloud_bytes_used` have the names and types of the usage figures in
  // `AccountStatusResponse`. The count is unsigned and the byte total signed, so take care when
  // mixing them in arithmetic.
  std::uint64_t cloud_clip_count = 0;
  std::int64_t cloud_bytes_used = 0;

  bool operator==(const DeleteClipResponse&) const = default;
};

/// Answer of POST "/v1/clips/<id>/shares"; its times are RFC 3339 text.
struct ShareResponse {
  base::Uuid id;
  base::Uuid clip_id;
  std::string token;
  std::string sidecar_key;
  // `Rfc3339Time`, unlike the `json::TimeTuple` used by the other records here. The two are read
  // from different wire forms, so changing the type changes what the reader accepts.
  Rfc3339Time created_at;
  std::optional<Rfc3339Time> expires_at;  // must be present; null: no expiry

  bool operator==(const ShareResponse&) const = default;
};

// Names both the share token and its clip, so a caller can match the answer to a share without
// keeping the request.
struct UnshareResponse {
  std::string token;
  base::Uuid clip_id;

  bool operator==(const UnshareResponse&) const = default;
};

/// The answer of GET "/v1/me/clips": a bare array.
using ClipList = std::vector<ClipResponse>;

/// Compact request body; cannot fail.
std::string request_body(const UploadIntentRequest& request);

}  // namespace torvex::records

namespace torvex::json {

template <>
struct RecordDesc<records::UploadIntentRequest> {
  using R = records::UploadIntentRequest;
  static constexpr std::string_view name = "UploadIntentRequest";
  // The three required entries are the plain members and the eight optional ones are the
  // `std::optional` members. Keep that pairing for new fields, so that an unknown value has a way
  // to be expressed as null.
  static constexpr auto fields = std::make_tuple(
      required("kind", &R::kind), optional("clip_id", &R::clip_id),
      required("content_type", &R::content_type), required("size_bytes", &R::size_bytes),
      optional("duration_ms", &R::duration_ms), optional("width", &R::width),
      optional("height", &R::height), optional("fps", &R::fps), optional("title", &R::title),
      optional("game", &R::game), optional("created_at", &R::created_at));
};

template <>
struct RecordDesc<records::ClipResponse> {
  using R = records::ClipResponse;
  static constexpr std::string_view name = "ClipResponse";
  // Only `thumb_key` and `game` may be missing. Other entries fail the read when absent, so a clip
  // that reads has its ids, dimensions and size from the answer and not from the member
  // initialisers.
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("user_id", &R::user_id),
      required("storage_backend", &R::storage_backend), required("storage_key", &R::storage_key),
      optional("thumb_key", &R::thumb_key), required("title", &R::title),
      optional("game", &R::game), required("duration_s", &R::duration_s),
      required("width", &R::width), required("height", &R::height), required("fps", &R::fps),
      required("size_bytes", &R::size_bytes), required("visibility", &R::visibility),
      required("created_at", &R::created_at));
};

/// Exactly two strings in an array; "invalid length <n>, expected a tuple of
/// size 2" when shorter.
template <>
struct Codec<records::RequiredHeader> {
  // Declared ahead of the `UploadIntentResponse` table because a specialisation must be visible
  // before the first use that would instantiate the general `Codec`, here through the vector of
  // headers.
  static Result<void> read(Reader& r, records::RequiredHeader& out);
  static void write(Writer& w, const records::RequiredHeader& v);
};

template <>
struct RecordDesc<records::UploadIntentResponse> {
  using R = records::UploadIntentResponse;
  static constexpr std::string_view name = "UploadIntentResponse";
  // `already_committed` is last and defaulted, so an array-form answer may stop before it. Insert
  // new entries with care, because the order of the table is the order of that form.
  static constexpr auto fields = std::make_tuple(
      required("upload_id", &R::upload_id), required("status", &R::status),
      required("backend", &R::backend), required("bucket", &R::bucket), required("key", &R::key),
      required("upload_url", &R::upload_url), required("required_headers", &R::required_headers),
      required("expires_at", &R::expires_at), required("max_bytes", &R::max_bytes),
      optional("max_duration_ms", &R::max_duration_ms),
      defaulted("already_committed", &R::already_committed));
};

template <>
struct RecordDesc<records::CompleteUploadResponse> {
  using R = records::CompleteUploadResponse;
  static constexpr std::string_view name = "CompleteUploadResponse";
  // `clip` and `failure_reason` may both be missing, so an answer with just `upload_id` and
  // `status` reads successfully.
  static constexpr auto fields =
      std::make_tuple(required("upload_id", &R::upload_id), required("status", &R::status),
                      optional("clip", &R::clip), optional("failure_reason", &R::failure_reason));
};

template <>
struct RecordDesc<records::PlaybackResponse> {
  using R = records::PlaybackResponse;
  static constexpr std::string_view name = "PlaybackResponse";
  // `clip` is required and not held in an optional, so a caller that gets this record can use the
  // clip without a test.
  static constexpr auto fields =
      std::make_tuple(required("clip", &R::clip), required("playback_url", &R::playback_url),
                      required("playback_expires_at", &R::playback_expires_at));
};

template <>
struct RecordDesc<records::ThumbnailResponse> {
  using R = records::ThumbnailResponse;
  static constexpr std::string_view name = "ThumbnailResponse";
  static constexpr auto fields =
      std::make_tuple(required("thumbnail_url", &R::thumbnail_url),
                      required("thumbnail_expires_at", &R::thumbnail_expires_at));
};

template <>
struct RecordDesc<records::DeleteClipResponse> {
  using R = records::DeleteClipResponse;
  static constexpr std::string_view name = "DeleteClipResponse";
  // Both totals are required: an answer without them fails to read instead of passing off the
  // initial 0 as an empty cloud.
  static constexpr auto fields = std::make_tuple(
      required("clip", &R::clip), required("cloud_clip_count", &R::cloud_clip_count),
      required("cloud_bytes_used", &R::cloud_bytes_used));
};

// `expires_at` is required although it holds an optional: the key must be
// there, null meaning no expiry.
template <>
struct RecordDesc<records::ShareResponse> {
  using R = records::ShareResponse;
  static constexpr std::string_view name = "ShareResponse";
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("clip_id", &R::clip_id), required("token", &R::token),
      required("sidecar_key", &R::sidecar_key), required("created_at", &R::created_at),
      required("expires_at", &R::expires_at));
};

template <>
struct RecordDesc<records::UnshareResponse> {
  using R = records::UnshareResponse;
  static constexpr std::string_view name = "UnshareResponse";
  // The token comes first here, whereas `ShareResponse` puts `clip_id` before `token`. This
  // matters in the array form, where position replaces the key.
  static constexpr auto fields =
      std::make_tuple(required("token", &R::token), required("clip_id", &R::clip_id));
};

}  // namespace torvex::json
