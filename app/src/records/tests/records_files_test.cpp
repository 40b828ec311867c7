/*
 * Checks the JSON readers and writers for the sync queue, the storage registry, two caches and
 * three external formats. A read returns a result holding either the value or an error text, and
 * FailsWith matches that text by its beginning. Reading is strict about types, key case and
 * missing required fields, and one bad element fails the whole document, while unknown keys are
 * passed over. Where a writer exists, the tests compare its exact text, and the queue and registry
 * are also read back and compared as structs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/records/files_caches.h"
#include "app/src/records/files_external.h"
#include "app/src/records/files_queue.h"
#include "app/src/records/files_storage.h"
#include "app/src/records/tests/records_test_support.h"

namespace torvex::records {
namespace {

using testing::FailsWith;
using testing::golden;

// A queue of two jobs: the first with every key, the second with only the
// required ones.
constexpr std::string_view kQueue = R"({
  "jobs": [
    {"clipId":"b","state":"failed","reason":"manual","attempts":3,"bytesTotal":1048576,
     "bytesUploaded":4096,"startedAtMs":1765692273000,"createdAtMs":1765692000000,
     "updatedAtMs":1765692274000,"nextAttemptAtMs":1765692334000,"lastError":"timed out",
     "futureKey":{"nested":[1,2]}},
    {"clipId":"a","state":"queued","reason":"startup_scan","attempts":0,
     "createdAtMs":-5,"updatedAtMs":7}
  ],
  "lastCompletedClipId": "z",
  "lastCompletedAtMs": null
})";

TEST(RecordsFilesQueue, ReadsAndWritesTheIndentedFile) {
  // The first job carries futureKey, which is not among the eleven fields of a job. The read has
  // to step over its nested object and still succeed.
  auto file = read_cloud_sync_queue(kQueue);
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->jobs.size(), 2u);
  const CloudSyncJob& minimal = file->jobs[1];
  // Two kinds of absence differ here: a missing bytesUploaded becomes 0, while a missing
  // bytesTotal stays an empty optional.
  EXPECT_EQ(minimal.bytes_uploaded, 0u);
  EXPECT_EQ(minimal.bytes_total, std::nullopt);
  // Job times are signed, so a moment before the epoch is kept rather than rejected.
  EXPECT_EQ(minimal.created_at_ms, -5);
  EXPECT_EQ(file->last_error, std::nullopt);

  // Jobs stay in the order given; absent values are null.
  const std::string text = write_cloud_sync_queue(*file);
  EXPECT_EQ(text, golden("records_cloud_sync_queue.json"));
  // The written text holds nulls where the input had no key, so this second read shows that both
  // spellings give equal structs.
  auto back = read_cloud_sync_queue(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *file);
}

TEST(RecordsFilesQueue, OneBadJobFailsTheWholeFile) {
  // This valid job is placed first in the array, so a failure must come from the job after it and
  // must discard the good one too.
  const std::string good =
      R"({"clipId":"a","state":"queued","reason":"manual","attempts":1,"createdAtMs":1,"updatedAtMs":2})";
  auto with_job = [&](std::string_view job) {
    return std::string(R"({"jobs":[)") + good + "," + std::string(job) + "]}";
  };
  struct Case {
    std::string name;
    std::string text;
    // Just the beginning is compared, because an error can go on to give the line where it arose.
    std::string error_prefix;
  };
  // The attempts cases sit at the edges of u32: 4294967296 is one above its maximum, -1 is below
  // zero, and 1.0 is refused although its value is whole. In the positional cases the reported
  // length is the first position that could not be filled. Four values pass positions 4 to 6
  // (bytesTotal, bytesUploaded, startedAtMs) by default and stop at 7, createdAtMs. Nine values
  // stop at 9, nextAttemptAtMs, which therefore has to be present in this form, if need be as
  // null.
  const std::vector<Case> cases = {
      {"second job without createdAtMs",
       with_job(
           R"({"clipId":"b","state":"queued","reason":"manual","attempts":1,"updatedAtMs":2})"),
       "missing field `createdAtMs` at line "},
      {"attempts above u32",
       with_job(
           R"({"clipId":"b","state":"queued","reason":"manual","attempts":4294967296,"createdAtMs":1,"updatedAtMs":2})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative attempts",
       with_job(
           R"({"clipId":"b","state":"queued","reason":"manual","attempts":-1,"createdAtMs":1,"updatedAtMs":2})"),
       "invalid value: integer `-1`, expected u32"},
      {"fractional attempts",
       with_job(
           R"({"clipId":"b","state":"queued","reason":"manual","attempts":1.0,"createdAtMs":1,"updatedAtMs":2})"),
       "invalid type: floating point `1.0`, expected u32"},
      {"key with the wrong case",
       with_job(
           R"({"ClipId":"b","state":"queued","reason":"manual","attempts":1,"createdAtMs":1,"updatedAtMs":2})"),
       "missing field `clipId`"},
      {"positional job of four values", with_job(R"(["b","queued","manual",1])"),
       "invalid length 7, expected struct CloudSyncJob with 11 elements"},
      {"positional job without the optional positions",
       with_job(R"(["b","queued","manual",1,null,0,null,1,2])"),
       "invalid length 9, expected struct CloudSyncJob with 11 elements"},
      {"duplicate key",
       with_job(
           R"({"clipId":"b","state":"queued","state":"failed","reason":"manual","attempts":1,"createdAtMs":1,"updatedAtMs":2})"),
       "duplicate field `state`"},
      {"state in the wrong case",
       with_job(
           R"({"clipId":"b","state":"Queued","reason":"manual","attempts":1,"createdAtMs":1,"updatedAtMs":2})"),
       "unknown variant `Queued`, expected one of `queued`, `uploading`, `failed`"},
      {"null for a defaulted key",
       with_job(
           R"({"clipId":"b","state":"queued","reason":"manual","attempts":1,"bytesUploaded":null,"createdAtMs":1,"updatedAtMs":2})"),
       "invalid type: null, expected u64"},
      {"jobs null", R"({"jobs":null})", "invalid type: null, expected a sequence"},
      {"no jobs", R"({"lastError":"x"})", "missing field `jobs`"},
      {"bytes after the document", R"({"jobs":[]} x)", "trailing characters"},
      {"truncated", R"({"jobs":[)", "EOF while parsing a list"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
    // which one failed.
    EXPECT_TRUE(FailsWith(read_cloud_sync_queue(c.text), c.error_prefix)) << c.name;
  }
}

TEST(RecordsFilesQueue, MissingAndNullOptionalsReadAlike) {
  // Besides the explicit nulls, this document writes the state as a one-key object with a null
  // value. That form must read the same as the plain string "uploading" used below.
  auto a = read_cloud_sync_queue(
      R"({"jobs":[{"clipId":"a","state":{"uploading":null},"reason":"automatic","attempts":2,"bytesTotal":null,"createdAtMs":1,"updatedAtMs":2,"lastError":null}]})");
  auto b = read_cloud_sync_queue(
      R"({"jobs":[{"clipId":"a","state":"uploading","reason":"automatic","attempts":2,"createdAtMs":1,"updatedAtMs":2}]})");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);

  // The positional form may stop before bytesTotal, bytesUploaded and
  // startedAtMs only when no later value follows; given whole it reads.
  auto positional = read_cloud_sync_queue(
      R"({"jobs":[["a","uploading","automatic",2,null,0,null,1,2,null,null]]})");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->jobs, b->jobs);
}

TEST(RecordsFilesStorage, ReadsTheRegistry) {
  // An empty object is a valid registry because both top-level keys have defaults.
  auto empty = read_storage_registry("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, StorageRegistry{});

  // The default covers a missing key, not a null one: a null list is a type error.
  EXPECT_TRUE(FailsWith(read_storage_registry(R"({"locations":null})"),
                        "invalid type: null, expected a sequence"));
  // The location entries have no such leniency. Without its label, loc-1 is not dropped or given
  // an empty name; the read fails.
  EXPECT_TRUE(FailsWith(
      read_storage_registry(R"({"locations":[{"id":"loc-1","path":"/a"}],"activeId":"loc-1"})"),
      "missing field `label`"));

  StorageRegistry reg{{{"loc-1", "/data/clips", "Games \"SSD\""}}, "loc-1"};
  // The file is indented by two spaces and keeps id, path, label order, so the raw literal below
  // is sensitive to whitespace.
  const std::string text = write_storage_registry(reg);
  EXPECT_EQ(text, R"({
  "locations": [
    {
      "id": "loc-1",
      "path": "/data/clips",
      "label": "Games \"SSD\""
    }
  ],
  "activeId": "loc-1"
})");
  auto back = read_storage_registry(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, reg);
}

TEST(RecordsFilesCaches, StoreFactsCacheReadsWholeWithLaterDuplicatesWinning) {
  // The id 730 appears twice on purpose. Map keys may repeat, unlike the fields of a struct, where
  // a repeat is an error as the queue cases show.
  auto cache = read_store_facts_cache(
      R"({"730":{"kind":"game","header_image":null,"checked_at":1,"ok":true},
          "10":{"checked_at":5,"ok":false},
          "730":{"kind":"dlc","checked_at":2,"ok":true}})");
  ASSERT_TRUE(cache) << cache.error();
  ASSERT_EQ(cache->size(), 2u);
  // The later entry replaces the earlier one whole and nothing is merged: kind goes from "game" to
  // "dlc" and checked_at from 1 to 2.
  EXPECT_EQ(cache->at("730"), (StoreFacts{"dlc", std::nullopt, 2, true}));
  // Output follows key order, not input order, so "10" comes before "730". Optionals that were
  // absent are written as null, and the text is compact, unlike the queue file.
  EXPECT_EQ(write_store_facts_cache(*cache),
            R"({"10":{"kind":null,"header_image":null,"checked_at":5,"ok":false},)"
            R"("730":{"kind":"dlc","header_image":null,"checked_at":2,"ok":true}})");

  struct Case {
    std::string text;
    std::string error_prefix;
  };
  // In the positional case, two nulls fill kind and header_image, and the read stops at position 2
  // because checked_at is required. The first case has a valid entry before the bad one, and still
  // no partial map is returned.
  const std::vector<Case> cases = {
      {R"({"1":{"checked_at":1,"ok":true},"2":{"checked_at":1}})", "missing field `ok`"},
      {R"({"1":"x"})", "invalid type: string \"x\", expected struct StoreFacts"},
      {R"({"1":[null,null]})", "invalid length 2, expected struct StoreFacts with 4 elements"},
      {R"({"1":{"checked_at":-1,"ok":true}})", "invalid value: integer `-1`, expected u64"},
      {R"([])", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(FailsWith(read_store_facts_cache(c.text), c.error_prefix)) << c.text;
  }
}

TEST(RecordsFilesCaches, DiscordArtIconHashes) {
  struct Case {
    std::string icon;
    bool valid;
  };
  // A hash is an optional lower-case "a_" followed by 1 to 32 hex digits in either case. The limit
  // does not count the prefix: "a_" plus 32 digits passes, while 33 digits without a prefix fail.
  // The prefix alone fails for want of digits, and "A_" is not taken as a prefix.
  const std::vector<Case> cases = {
      {"a_0123abCD", true},
      {std::string(32, 'f'), true},
      {"a_" + std::string(32, 'F'), true},
      {"7", true},
      {std::string(33, 'f'), false},
      {"", false},
      {"a_", false},
      {"a_xyz", false},
      {"0123 abc", false},
      {"A_0123", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_icon_hash(c.icon), c.valid) << c.icon;
    // The icon is pasted in unescaped, which works because no case holds a quote or backslash. A
    // new case with one would test the JSON syntax instead of the hash rule.
    const std::string text = R"({"checked_at":9,"icon":")" + c.icon + R"("})";
    auto entry = read_discord_art_entry(text);
    // The reader applies the same rule as is_valid_icon_hash, and a bad hash fails the entry
    // rather than turning into a missing icon.
    EXPECT_EQ(entry.has_value(), c.valid) << c.icon;
  }

  // Null means that there is no icon and is accepted, whereas the empty string above is an invalid
  // hash. The written text puts icon first whatever the input order was.
  auto none = read_discord_art_entry(R"({"icon":null,"checked_at":9})");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(write_discord_art_entry(*none), R"({"icon":null,"checked_at":9})");
  EXPECT_EQ(write_discord_art_entry({"a_ff", 3}), R"({"icon":"a_ff","checked_at":3})");
  EXPECT_TRUE(FailsWith(read_discord_art_entry(R"({"icon":"ab"})"), "missing field `checked_at`"));
}

TEST(RecordsFilesExternal, StoreAppDetails) {
  // A failed lookup has no data key, and the result equals a default item: success false and no
  // data.
  auto only_failure = read_store_app_details(R"({"1":{"success":false}})");
  ASSERT_TRUE(only_failure) << only_failure.error();
  EXPECT_EQ(only_failure->at("1"), StoreAppItem{});

  // The name and price keys are skipped, including the nested object. Item 731 uses the positional
  // form and ends after success, which leaves its data empty.
  auto full = read_store_app_details(
      R"({"730":{"success":true,"data":{"type":"game","name":"skipped","header_image":"https://img/h.jpg","price":{"x":1}}},"731":[true]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->at("730").data, (StoreAppData{"game", "https://img/h.jpg"}));
  EXPECT_EQ(full->at("731"), (StoreAppItem{true, std::nullopt}));

  // The positional Data needs both values; any bad entry fails every id.
  EXPECT_TRUE(FailsWith(read_store_app_details(R"({"1":{"success":true,"data":[]}})"),
                        "invalid length 0, expected struct Data with 2 elements"));
  EXPECT_TRUE(FailsWith(read_store_app_details(R"({"1":{"success":true},"2":{"success":"yes"}})"),
                        "invalid type: string \"yes\", expected a boolean"));
}

TEST(RecordsFilesExternal, EpicManifestAndDiscordApplication) {
  // FormatVersion is ignored, and the two members missing from the input fall back to an empty
  // string and an empty list. The doubled backslashes in the raw literal are JSON escapes, so the
  // path read has single ones, just as the ordinary literal in the comparison does.
  auto manifest = read_epic_manifest(
      R"({"DisplayName":"Game","InstallLocation":"C:\\Games\\G","FormatVersion":0})");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, (EpicManifest{"Game", "C:\\Games\\G", "", {}}));
  EXPECT_TRUE(FailsWith(read_epic_manifest(R"({"displayName":"Game","InstallLocation":"x"})"),
                        "missing field `DisplayName`"));
  // A single string is not promoted to a list of one, even though this key may be left out
  // altogether.
  EXPECT_TRUE(FailsWith(
      read_epic_manifest(R"({"DisplayName":"G","InstallLocation":"x","AppCategories":"games"})"),
      "invalid type: string \"games\", expected a sequence"));

  auto app = read_discord_application(R"({"id":"123","icon":null,"name":"x"})");
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(*app, (DiscordApplication{"123", std::nullopt}));
  EXPECT_TRUE(FailsWith(read_discord_application(R"({"icon":"ab"})"), "missing field `id`"));
  // A numeric id is refused rather than converted to text.
  EXPECT_TRUE(FailsWith(read_discord_application(R"({"id":123})"),
                        "invalid type: integer `123`, expected a string"));
}

}  // namespace
}  // namespace torvex::records
