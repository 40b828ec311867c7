/*
 * Checks how cloud clips are uploaded, decoded, shared and restored into the local catalog. Upload
 * requests are built from a LibraryClip plus measured media values and compared as JSON. Responses
 * are decoded from text, and the exact start of each decoding error is checked as well. The rule
 * tests then pass decoded responses to committed_clip and plan_cloud_restore, which decide what
 * counts as uploaded and which catalog rows to write or remove. Helper functions build a new clip
 * on each call, so the tests share no changing state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/src/records/cloud_clips.h"
#include "app/src/records/cloud_clips_rules.h"
#include "app/src/records/tests/records_test_support.h"
#include "core/src/log/log.h"

namespace torvex::records {
namespace {

using testing::error_text;
using testing::FailsWith;
using testing::golden;

constexpr std::string_view kClipId = "0190a6e2-7c3b-7d4e-8f00-0123456789ab";
constexpr std::string_view kUserId = "0190a6e2-0000-7000-8000-000000000001";

// 14 December 2026 06:04:33 UTC.
json::TimeTuple capture_time() { return {2026, 348, 6, 4, 33, 0, 0, 0, 0}; }

// The 31 seconds differ on purpose from the 30.0 seconds passed as a measurement in the share
// test, so a result shows which of the two durations was used.
LibraryClip catalog_clip() {
  LibraryClip clip;
  clip.id = "local-1";
  clip.title = "T";
  clip.source_name = "G";
  clip.duration_seconds = 31;
  clip.created_at = capture_time();
  return clip;
}

// The width is pasted in without quotes, so a caller can pass any JSON number, such as "1920.0" or
// "-4". The other arguments go inside quotes without escaping and must not contain quotes or
// backslashes.
std::string clip_json(std::string_view id = kClipId, std::string_view backend = "b2",
                      std::string_view key = "library/u/1.mp4", std::string_view width = "1920") {
  return std::string(R"({"id":")") + std::string(id) + R"(","user_id":")" + std::string(kUserId) +
         R"(","storage_backend":")" + std::string(backend) + R"(","storage_key":")" +
         std::string(key) + R"(","thumb_key":"thumbs/1.jpg","title":"Clutch","game":"G",)" +
         R"("duration_s":30,"width":)" + std::string(width) +
         R"(,"height":1080,"fps":60,"size_bytes":31457280,"visibility":"private",)" +
         R"("created_at":[2026,348,6,4,33,0,0,0,0]})";
}

ClipResponse clip_response(std::string_view id = kClipId, std::string_view backend = "b2",
                           std::string_view key = "library/u/1.mp4",
                           std::string_view width = "1920") {
  auto clip = json::from_text<ClipResponse>(clip_json(id, backend, key, width));
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one. After a failed parse the test is marked as failed and goes on with an empty clip.
  EXPECT_TRUE(clip) << clip.error();
  return clip.value_or(ClipResponse{});
}

TEST(RecordsCloudClipsUpload, ShareIntentMatchesTheGoldenBody) {
  auto req = share_upload_request(catalog_clip(), {31457280, 30.0, 1920, 1080, 60});
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(request_body(*req), golden("records_share_upload_intent.json"));

  // Without an inspection of the render the catalog's whole seconds are sent.
  auto uninspected = share_upload_request(catalog_clip(), {10, std::nullopt, 1, 1, 1});
  ASSERT_TRUE(uninspected) << uninspected.error();
  EXPECT_EQ(uninspected->duration_ms, 31000);
}

TEST(RecordsCloudClipsUpload, ThumbnailIntentWritesEveryKey) {
  // The upper-case id is rewritten in canonical form. Media fields that do not apply to a
  // thumbnail are sent as null and are not left out.
  auto req = thumbnail_upload_request("0190A6E2-7C3B-7D4E-8F00-0123456789AB", 2048);
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(request_body(*req),
            R"({"kind":"thumbnail","clip_id":"0190a6e2-7c3b-7d4e-8f00-0123456789ab",)"
            R"("content_type":"image/jpeg","size_bytes":2048,"duration_ms":null,"width":null,)"
            R"("height":null,"fps":null,"title":null,"game":null,"created_at":null})");
  // A thumbnail has to name an existing remote clip, so a malformed id is an error here, with the
  // UUID parser's own message appended after the context.
  EXPECT_TRUE(FailsWith(thumbnail_upload_request("not-a-uuid", 1),
                        "invalid remote clip id for thumbnail upload: UUID parsing failed: "));
}

TEST(RecordsCloudClipsUpload, LibraryIntentTakesTheRemoteIdOnlyWhenItIsAUuid) {
  LibraryClip clip = catalog_clip();
  clip.remote_clip_id = std::string(kClipId);
  auto with_id = library_clip_upload_request(clip, 5, {29970, 1280, 720, 30});
  ASSERT_TRUE(with_id) << with_id.error();
  EXPECT_EQ(
      request_body(*with_id),
      R"({"kind":"library_clip","clip_id":"0190a6e2-7c3b-7d4e-8f00-0123456789ab",)"
      R"("content_type":"video/mp4","size_bytes":5,"duration_ms":29970,"width":1280,)"
      R"("height":720,"fps":30,"title":"T","game":"G","created_at":[2026,348,6,4,33,0,0,0,0]})");

  // For a library clip a remote id that is not a UUID is dropped and the request still succeeds,
  // unlike the thumbnail request, which fails.
  clip.remote_clip_id = "legacy-123";
  auto without = library_clip_upload_request(clip, 5, {29970, 1280, 720, 30});
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without->clip_id, std::nullopt);
}

TEST(RecordsCloudClipsUpload, DimensionsBeyondSigned32BitsFailBeforeAnyRequest) {
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold; kMax is the last value
  // that fits.
  constexpr std::uint32_t kTooBig = 2147483648u;
  constexpr std::uint32_t kMax = 2147483647u;
  struct Case {
    std::uint32_t width, height, fps;
    std::string error;
  };
  // The checks run in the order width, height, fps, so when all three are too large only the width
  // is reported. An empty error marks the row that must succeed.
  const std::vector<Case> cases = {
      {kTooBig, 1, 1, "clip width is too large"},
      {1, kTooBig, 1, "clip height is too large"},
      {1, 1, 0xFFFFFFFFu, "clip fps is too large"},
      {kTooBig, kTooBig, kTooBig, "clip width is too large"},
      {kMax, kMax, kMax, ""},
  };
  for (const auto& c : cases) {
    // Both builders get the same dimensions because they must apply the same limits and give the
    // same texts.
    auto share = share_upload_request(catalog_clip(), {1, 1.0, c.width, c.height, c.fps});
    auto library = library_clip_upload_request(catalog_clip(), 1, {1, c.width, c.height, c.fps});
    if (c.error.empty()) {
      ASSERT_TRUE(share) << share.error();
      ASSERT_TRUE(library) << library.error();
      EXPECT_EQ(share->width, 2147483647);
    } else {
      EXPECT_EQ(error_text(share), c.error);
      EXPECT_EQ(error_text(library), c.error);
    }
  }
}

TEST(RecordsCloudClipsUpload, SecondsToMillisRoundsHalfAwayAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double seconds;
    std::int64_t ms;
  };
  // 0.0625 has an exact binary form, so 62.5 is a true tie and goes away from zero to 63, or to
  // -63 when negative. 0.0624 gives 62.4 and rounds to 62. Converting NaN or an out-of-range
  // double to an integer is undefined in C++, so those inputs need their own handling before the
  // cast: the limits for huge or infinite values, and zero for NaN.
  const std::vector<Case> cases = {
      {30.0, 30000},
      {0.0625, 63},  // 62.5 ms exactly
      {-0.0625, -63},
      {0.0624, 62},
      {29.9994, 29999},
      {1e300, kMax},
      {-1e300, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(seconds_to_millis(c.seconds), c.ms) << c.seconds;
}

TEST(RecordsCloudClipsBodies, UploadIntentResponseKeys) {
  // The object is left open here; the lambda below appends the extra keys and the closing brace.
  const std::string base =
      std::string(R"({"upload_id":")") + std::string(kClipId) +
      R"(","status":"pending","backend":"b2","bucket":"bk","key":"library/1.mp4",)"
      R"("upload_url":"https://up.example/1?sig=x","expires_at":[2026,348,7,4,33,0,0,0,0],)"
      R"("max_bytes":1073741824)";
  auto with = [&](std::string_view extra) { return base + std::string(extra) + "}"; };

  auto plain = json::from_text<UploadIntentResponse>(with(R"(,"required_headers":[])"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->required_headers.empty());
  // Both already_committed and max_duration_ms are absent from this body, which reads as false and
  // as no value.
  EXPECT_FALSE(plain->already_committed);
  EXPECT_EQ(plain->max_duration_ms, std::nullopt);

  auto headers = json::from_text<UploadIntentResponse>(with(
      R"(,"required_headers":[["content-type","video/mp4"],["x-amz-meta","1"]],"already_committed":true,"max_duration_ms":null)"));
  ASSERT_TRUE(headers) << headers.error();
  EXPECT_EQ(headers->required_headers,
            (std::vector<RequiredHeader>{{"content-type", "video/mp4"}, {"x-amz-meta", "1"}}));
  EXPECT_TRUE(headers->already_committed);

  struct Case {
    std::string extra;
    std::string error_prefix;
  };
  // Each header must be an array of exactly two strings. already_committed may be left out, but an
  // explicit null is refused. max_bytes is already in the base text, so the second one fails as a
  // duplicate before its 1.5 is looked at as a number.
  const std::vector<Case> cases = {
      {R"(,"required_headers":{})", "invalid type: map, expected a sequence"},
      {R"(,"required_headers":[["a"]])", "invalid length 1, expected a tuple of size 2"},
      {R"(,"required_headers":[[]])", "invalid length 0, expected a tuple of size 2"},
      {R"(,"required_headers":[["a","b","c"]])", "trailing characters"},
      {R"(,"required_headers":[{"a":"b"}])", "invalid type: map, expected a tuple of size 2"},
      {R"(,"required_headers":[["a",1]])", "invalid type: integer `1`, expected a string"},
      {R"(,"required_headers":[],"already_committed":null)",
       "invalid type: null, expected a boolean"},
      {R"(,"required_headers":[],"max_bytes":1.5)", "duplicate field `max_bytes`"},
      {"", "missing field `required_headers`"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(FailsWith(json::from_text<UploadIntentResponse>(with(c.extra)), c.error_prefix))
        << c.extra;
  }
  // From a parsed value a third entry is a length failure instead.
  auto value = json::parse(with(R"(,"required_headers":[["a","b","c"]])"));
  ASSERT_TRUE(value);
  EXPECT_TRUE(FailsWith(json::from_value<UploadIntentResponse>(*value),
                        "invalid length 3, expected fewer elements in array"));
}

TEST(RecordsCloudClipsBodies, ClipResponseAndTheClipList) {
  json::Value v = *json::parse(clip_json());
  // One optional key is removed and the other set to null; both have to read as no value.
  v.as_object().erase("thumb_key");
  v["game"] = nullptr;
  auto sparse = json::from_text<ClipResponse>(json::write(v));
  ASSERT_TRUE(sparse) << sparse.error();
  EXPECT_EQ(sparse->thumb_key, std::nullopt);
  EXPECT_EQ(sparse->game, std::nullopt);

  // The width is a signed 32-bit field, so a negative number decodes without error. Restoring a
  // clip turns it into 0 later.
  EXPECT_EQ(clip_response(kClipId, "b2", "library/1", "-4").width, -4);
  EXPECT_TRUE(FailsWith(json::from_text<ClipResponse>(clip_json(kClipId, "b2", "k", "1920.0")),
                        "invalid type: floating point `1920.0`, expected i32"));
  EXPECT_TRUE(FailsWith(json::from_text<ClipResponse>(clip_json(kClipId, "s3")),
                        "unknown variant `s3`, expected `r2` or `b2`"));
  v = *json::parse(clip_json());
  v.as_object().erase("title");
  EXPECT_TRUE(FailsWith(json::from_text<ClipResponse>(json::write(v)), "missing field `title`"));

  auto empty = json::from_text<ClipList>(" [] ");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(FailsWith(json::from_text<ClipList>(R"({"clips":[]})"),
                        "invalid type: map, expected a sequence"));
  // One bad element fails the whole list, even though the clip before it is complete.
  EXPECT_TRUE(
      FailsWith(json::from_text<ClipList>("[" + clip_json() + ",{}]"), "missing field `id`"));
}

TEST(RecordsCloudClipsBodies, NestedClipIsRequiredExceptInCompletion) {
  const std::string clip = clip_json();
  auto playback = json::from_text<PlaybackResponse>(
      R"({"clip":)" + clip +
      R"(,"playback_url":"https://cdn/p","playback_expires_at":[2026,348,7,0,0,0,0,0,0]})");
  ASSERT_TRUE(playback) << playback.error();
  EXPECT_EQ(playback->playback_url, "https://cdn/p");
  // A null clip is refused here and in the deletion response, so code that uses a decoded playback
  // or deletion can rely on the clip being there. A completion response may carry null, which
  // committed_clip has to check.
  EXPECT_TRUE(FailsWith(
      json::from_text<PlaybackResponse>(
          R"({"clip":null,"playback_url":"u","playback_expires_at":[2026,348,7,0,0,0,0,0,0]})"),
      "invalid type: null, expected struct ClipResponse"));

  EXPECT_TRUE(FailsWith(json::from_text<DeleteClipResponse>(
                            R"({"clip":null,"cloud_clip_count":1,"cloud_bytes_used":1})"),
                        "invalid type: null, expected struct ClipResponse"));
  EXPECT_TRUE(FailsWith(
      json::from_text<DeleteClipResponse>(R"({"clip":)" + clip +
                                          R"(,"cloud_clip_count":-1,"cloud_bytes_used":1})"),
      "invalid value: integer `-1`, expected u64"));
  // The byte total is signed and may be negative, while the clip count is unsigned and refused -1
  // just above.
  auto deleted = json::from_text<DeleteClipResponse>(
      R"({"clip":)" + clip + R"(,"cloud_clip_count":0,"cloud_bytes_used":-7})");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->cloud_bytes_used, -7);

  auto thumb = json::from_text<ThumbnailResponse>(
      R"({"thumbnail_url":"https://cdn/t","thumbnail_expires_at":[2026,348,7,0,0,0,0,0,0]})");
  ASSERT_TRUE(thumb) << thumb.error();
  auto unshare = json::from_text<UnshareResponse>(std::string(R"({"token":"tk","clip_id":")") +
                                                  std::string(kClipId) + R"("})");
  ASSERT_TRUE(unshare) << unshare.error();
  EXPECT_TRUE(
      FailsWith(json::from_text<UnshareResponse>(R"({"token":"tk"})"), "missing field `clip_id`"));
}

// Success needs both a status of committed or verified and a clip in the response. A committed
// status without a clip therefore still fails.
TEST(RecordsCloudClipsRules, OnlyACleanCompletionCountsAsCommitted) {
  struct Case {
    std::string status;
    bool with_clip;
    std::optional<std::string> reason;
    UploadPurpose purpose;
    std::string error;  // empty: committed
  };
  const auto lib = UploadPurpose::LibraryClip;
  // When the server gives a failure reason, it is shown by itself. Without one the text is built
  // from the purpose and the status name, so a pending share gives "share upload did not commit:
  // Pending".
  const std::vector<Case> cases = {
      {"committed", true, std::nullopt, lib, ""},
      {"verified", true, std::nullopt, lib, ""},
      {"committed", false, std::nullopt, lib, "upload did not commit: Committed"},
      {"failed", true, std::nullopt, lib, "upload did not commit: Failed"},
      {"expired", true, "intent expired", lib, "intent expired"},
      {"pending", false, "x", lib, "x"},
      {"pending", false, std::nullopt, UploadPurpose::Share,
       "share upload did not commit: Pending"},
      {"failed", true, std::nullopt, UploadPurpose::Share, "share upload did not commit: Failed"},
  };
  for (const auto& c : cases) {
    // A null clip and a null reason are written out here; the case after the loop leaves both keys
    // out.
    std::string text = std::string(R"({"upload_id":")") + std::string(kClipId) + R"(","status":")" +
                       c.status + R"(","clip":)" + (c.with_clip ? clip_json() : "null") +
                       R"(,"failure_reason":)" + (c.reason ? "\"" + *c.reason + "\"" : "null") +
                       "}";
    auto response = json::from_text<CompleteUploadResponse>(text);
    ASSERT_TRUE(response) << response.error();
    auto clip = committed_clip(*response, c.purpose);
    if (c.error.empty()) {
      ASSERT_TRUE(clip) << c.status << ": " << clip.error();
      EXPECT_EQ(clip->title, "Clutch");
    } else {
      EXPECT_EQ(error_text(clip), c.error) << c.status;
    }
  }
  // Missing clip and failure_reason keys decode like null, so the response is readable but does
  // not count as committed.
  auto missing = json::from_text<CompleteUploadResponse>(
      std::string(R"({"upload_id":")") + std::string(kClipId) + R"(","status":"committed"})");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(error_text(committed_clip(*missing, lib)), "upload did not commit: Committed");
}

TEST(RecordsCloudClipsBodies, ShareResponseTimesAreRfc3339Text) {
  // Both arguments are raw JSON, so a string needs its own quotes. Passing "null" writes an
  // explicit null, while nullopt leaves the expires_at key out altogether.
  auto share = [](std::string_view created, std::optional<std::string_view> expires) {
    std::string text = std::string(R"({"id":")") + std::string(kUserId) + R"(","clip_id":")" +
                       std::string(kClipId) +
                       R"(","token":"tk","sidecar_key":"shares/tk.json","created_at":)" +
                       std::string(created);
    if (expires) text += R"(,"expires_at":)" + std::string(*expires);
    return json::from_text<ShareResponse>(text + "}");
  };
  auto utc = share(R"("2026-12-14T06:04:33Z")", "null");
  ASSERT_TRUE(utc) << utc.error();
  EXPECT_EQ(utc->created_at.time, capture_time());
  EXPECT_EQ(utc->expires_at, std::nullopt);

  auto offset = share(R"("2026-12-14T06:04:33Z")", R"("2026-12-14T07:04:33.250+01:00")");
  ASSERT_TRUE(offset) << offset.error();
  ASSERT_TRUE(offset->expires_at);
  // 07:04:33 at +01:00 is 06:04:33 UTC, so the whole seconds equal those of the capture time. The
  // .250 fraction is kept apart as 250,000,000 nanoseconds, and the original offset is preserved
  // and not converted away.
  EXPECT_EQ(offset->expires_at->time.unix_seconds(), capture_time().unix_seconds());
  EXPECT_EQ(offset->expires_at->time.nanosecond, 250'000'000u);
  EXPECT_EQ(offset->expires_at->time.offset_hours, 1);

  // expires_at may be null but has to be present, unlike the optional keys of a clip.
  EXPECT_TRUE(
      FailsWith(share(R"("2026-12-14T06:04:33Z")", std::nullopt), "missing field `expires_at`"));
  // Other responses carry times as number arrays. This one accepts only text, so the array form is
  // a type error, while text without the T and an offset is a value error.
  EXPECT_TRUE(FailsWith(share("[2026,348,6,4,33,0,0,0,0]", "null"),
                        "invalid type: sequence, expected an RFC3339-formatted `OffsetDateTime`"));
  EXPECT_TRUE(FailsWith(share("null", "null"),
                        "invalid type: null, expected an RFC3339-formatted `OffsetDateTime`"));
  EXPECT_TRUE(FailsWith(share(R"("2026-12-14 06:04:33")", "null"),
                        "invalid value: string \"2026-12-14 06:04:33\", expected an "
                        "RFC3339-formatted `OffsetDateTime`"));
}

TEST(RecordsCloudClipsRules, ShareLinkKeepsTheTokenOneSegment) {
  EXPECT_EQ(share_link("https://torvexd.app", "Ab-9_x"), "https://torvexd.app/c/Ab-9_x");
  // A base address that already ends in a slash must not produce a double slash before the c
  // segment.
  EXPECT_EQ(share_link("https://torvexd.app/", "abc"), "https://torvexd.app/c/abc");
  // An unescaped slash would add a path segment, and ? or # would cut the token short by starting
  // a query or a fragment.
  EXPECT_EQ(share_link("https://torvexd.app", "a/b?c#d"), "https://torvexd.app/c/a%2Fb%3Fc%23d");
}

TEST(RecordsCloudClipsRules, RestorePlan) {
  // Catalog: a clip already restored, a leftover share row, and a local
  // record whose own id is a cloud clip's remote id.
  LibraryClip existing = restored_library_clip(clip_response(), capture_time());
  LibraryClip share_row = catalog_clip();
  share_row.id = "share-row";
  // This id matches the fourth cloud entry, but the row's key lies under shares/. The row must be
  // removed and must not make that cloud clip count as already present.
  share_row.remote_clip_id = "0190a6e2-0000-7000-8000-00000000000f";
  share_row.remote_key = "shares/x.mp4";
  LibraryClip local = catalog_clip();
  local.id = "0190a6e2-0000-7000-8000-000000000005";
  // With no remote id, this record can collide with the cloud list only through its own id.
  local.remote_clip_id.reset();
  const std::vector<LibraryClip> catalog = {existing, share_row, local};

  // Of the seven entries, one is already present, two are not library clips, one would overwrite a
  // local record, and three are written. The r2 entry has a key under library/, so the backend
  // alone is enough to skip it; the third entry is on b2 and is skipped for its shares/ key.
  const std::vector<ClipResponse> cloud = {
      clip_response(),                                              // already present
      clip_response("0190a6e2-0000-7000-8000-000000000002", "r2"),  // other backend
      clip_response("0190a6e2-0000-7000-8000-000000000003", "b2", "shares/3.mp4"),
      clip_response("0190a6e2-0000-7000-8000-00000000000f"),  // only a share row had it
      clip_response("0190a6e2-0000-7000-8000-000000000004", "b2", "library/4.mp4"),
      clip_response("0190a6e2-0000-7000-8000-000000000005"),  // a local record's own id
      clip_response("0190a6e2-0000-7000-8000-000000000004", "b2", "library/4.mp4", "-1920"),
  };
  const json::TimeTuple now{2027, 1, 0, 0, 0, 0, 0, 0, 0};
  // The capture has to exist before the plan is made, because the skip messages are logged during
  // that call.
  log::Capture cap;
  RestorePlan plan = plan_cloud_restore(cloud, catalog, now);

  // Removals hold whole catalog rows, not just ids, so the stored remote_key is still available to
  // whoever carries out the plan.
  ASSERT_EQ(plan.removals.size(), 1u);
  EXPECT_EQ(plan.removals[0].id, "share-row");
  EXPECT_EQ(plan.removals[0].remote_key, "shares/x.mp4");
  EXPECT_EQ(plan.skipped_non_library, 2u);
  // Writing this clip would replace an unrelated local record with the same id, so it is skipped
  // and counted separately from the non-library ones.
  EXPECT_EQ(plan.skipped_local_id, 1u);
  auto skips = cap.find("skipping non-library cloud clip during restore");
  ASSERT_EQ(skips.size(), 2u);
  EXPECT_EQ(skips[0].level, log::Level::Debug);
  EXPECT_EQ(skips[0].target, "torvex_desktop_lib::commands::cloud");
  // Two messages match, and the fields checked here belong to the first, the r2 clip.
  EXPECT_EQ(cap.field("skipping non-library cloud clip during restore", "remote_clip_id"),
            "0190a6e2-0000-7000-8000-000000000002");
  EXPECT_EQ(cap.field("skipping non-library cloud clip during restore", "storage_key"),
            "library/u/1.mp4");
  EXPECT_EQ(cap.field("skipping non-library cloud clip during restore", "storage_backend"), "r2");
  // A clip listed twice is written twice, the second entry last.
  ASSERT_EQ(plan.writes.size(), 3u);
  // The clip once hidden behind the share row is planned as a normal library clip.
  EXPECT_EQ(plan.writes[0].id, "0190a6e2-0000-7000-8000-00000000000f");
  EXPECT_EQ(plan.writes[1].width, 1920u);
  // The second listing has a width of -1920, which is stored as 0; the first listing above kept
  // 1920. With the writes applied in order, the later entry wins.
  const LibraryClip& restored = plan.writes[2];
  // The remote id also becomes the local id, and created_at comes from the cloud while updated_at
  // is the time passed in. There is no file on disk yet, so local_path is null although the state
  // is synced.
  EXPECT_EQ(*json::to_text(restored),
            R"({"id":"0190a6e2-0000-7000-8000-000000000004","title":"Clutch","source_name":"G",)"
            R"("duration_seconds":30,"size_bytes":31457280,"width":0,"height":1080,"fps":60,)"
            R"("codec":"h264","container":"mp4","created_at":[2026,348,6,4,33,0,0,0,0],)"
            R"("updated_at":[2027,1,0,0,0,0,0,0,0],"starred":false,"tags":[],"local_path":null,)"
            R"("cloud_state":"synced","remote_clip_id":"0190a6e2-0000-7000-8000-000000000004",)"
            R"("remote_key":"library/4.mp4","share_url":null,"share_expires_at":null,)"
            R"("view_count":0,"thumb_path":null,"thumb_url":"thumbs/1.jpg",)"
            R"("audio_track_labels":[]})");

  ClipResponse bare = clip_response();
  bare.game.reset();
  bare.thumb_key.reset();
  // The catalog fields are unsigned, so a plain conversion of -3 or -1 would wrap round to a huge
  // number; negative values become 0 instead.
  bare.duration_s = -3;
  bare.size_bytes = -1;
  LibraryClip b = restored_library_clip(bare, now);
  // A missing game becomes an empty source_name, while a missing thumbnail key stays without a
  // value.
  EXPECT_EQ(b.source_name, "");
  EXPECT_EQ(b.thumb_url, std::nullopt);
  EXPECT_EQ(b.duration_seconds, 0u);
  EXPECT_EQ(b.size_bytes, 0u);
}

}  // namespace
}  // namespace torvex::records
