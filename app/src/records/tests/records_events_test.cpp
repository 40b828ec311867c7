/*
 * Pins the text of event names and payloads by comparing whole strings, so a change in spelling,
 * key order, escaping or number format fails here. Free payloads are built key by key with set()
 * and come out alphabetically, while the record types keep a fixed order of their own, such as
 * rawDbfs before processedDbfs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "app/src/records/events.h"

namespace torvex::records {
namespace {

TEST(RecordsEvents, NamesAreExactAndDistinct) {
  // The set drops repeats, so equal sizes prove that no two events share a name.
  const std::set<std::string_view> distinct(kEventNames.begin(), kEventNames.end());
  EXPECT_EQ(distinct.size(), kEventNames.size());
  EXPECT_EQ(event_name(Event::RecordingStatus), "torvex://recording-status");
  EXPECT_EQ(event_name(Event::BeforeExit), "torvex://before-exit");
  EXPECT_EQ(event_name(Event::OauthCallback), "torvex://oauth-callback");
  EXPECT_EQ(event_name(Event::CloudSyncStatus), "cloud-sync://status");
  EXPECT_EQ(event_name(Event::InstalledGamesUpdated), "installed-games://updated");
  EXPECT_EQ(event_name(Event::StorageMoveProgress), "storage-move-progress");
  EXPECT_EQ(kNullPayload, "null");
}

TEST(RecordsEvents, FreePayloadsComeOutWithSortedKeys) {
  FreePayload hidden;
  hidden.set("visible", false).set("reason", "close-to-tray");
  EXPECT_EQ(hidden.text(), R"({"reason":"close-to-tray","visible":false})");

  EXPECT_EQ(window_visibility_payload("startup-minimized", false).text(),
            R"({"reason":"startup-minimized","visible":false})");
  EXPECT_EQ(window_visibility_payload("reveal", true).text(),
            R"({"reason":"reveal","visible":true})");
  FreePayload error;
  error.set("game", "Half \"Life\"").set("error", "capture failed\nretry");
  // In this raw literal the backslash and n are two characters: the real newline in the value must
  // come out escaped.
  EXPECT_EQ(error.text(), R"({"error":"capture failed\nretry","game":"Half \"Life\""})");
  // The helper takes the error first and the game second; swapping the arguments would still
  // compile.
  EXPECT_EQ(recording_error_payload("capture failed\nretry", "Half \"Life\"").text(), error.text());
  EXPECT_EQ(needs_admin_payload("G").text(), R"({"game":"G"})");

  // A key set again keeps one entry, with the later value.
  FreePayload twice;
  twice.set("game", "a").set("game", "b");
  EXPECT_EQ(twice.text(), R"({"game":"b"})");
}

TEST(RecordsEvents, PayloadRecords) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    MicLevel level;
    std::string text;
  };
  // JSON has no infinity or NaN, so both become null. Finite floats keep a decimal point (-60.0)
  // and use the short float text: -3.1f gives -3.1, not the longer digits of its value widened to
  // double.
  const std::vector<Case> cases = {
      {{-kInf, -12.5f}, R"({"rawDbfs":null,"processedDbfs":-12.5})"},
      {{-60.0f, std::nanf("")}, R"({"rawDbfs":-60.0,"processedDbfs":null})"},
      {{-3.1f, 0.0f}, R"({"rawDbfs":-3.1,"processedDbfs":0.0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(*json::to_text(c.level), c.text);

  EXPECT_EQ(*json::to_text(FailureMessagePayload{"disk \"D:\" full\nretry\t"}),
            R"({"message":"disk \"D:\" full\nretry\t"})");
  EXPECT_EQ(*json::to_text(ModelDownloadProgress{1024, 57000000}),
            R"({"downloaded":1024,"total":57000000})");
}

}  // namespace
}  // namespace torvex::records
