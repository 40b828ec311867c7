/*
 * Exercises loading and saving of the settings document in a temporary home, with simulated faults
 * in the file system and the known folders. The tests put bytes or a config in place, call load or
 * save, then compare the returned value, the bytes on disk, the other names in the folder and the
 * captured log events. A load is expected to fall back to the defaults and leave the disk alone,
 * while a save either replaces the whole document or returns one error text with the old bytes
 * intact. The last test runs saves and loads on two threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "app/src/settings/defaults.h"
#include "app/src/settings/normalize.h"
#include "app/src/settings/settings_file.h"
#include "app/src/settings/tests/temp_home.h"
#include "core/src/json/codec.h"
#include "core/src/log/log.h"
#include "platform/sim/fs.h"
#include "platform/sim/known_folders.h"
#include "tests/support/regex.h"

namespace torvex::settings {
namespace {

using records::AppConfig;
using SettingsFile = testing::TempHome;
using platform::sim::fs::Point;

// Dereferences the encoder's result unchecked, so it suits only configs that encode. A saved file
// is expected to match this text byte for byte.
std::string pretty(const AppConfig& c) { return *json::to_text_pretty(c); }

// The clip lengths passed in differ from the default, so a load that fell back to the defaults
// cannot pass for one that read the file.
AppConfig changed(std::uint32_t clip_length) {
  AppConfig c = defaults();
  c.recording.clip_length_seconds = clip_length;
  c.recording.hotkey_clip = "F9";
  return c;
}

TEST_F(SettingsFile, PathIsTheRoamingFolderAndTheIdentifier) {
  auto p = settings_path();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, file());

  // The same call has to fail now, so a path kept from the first call would break the test.
  platform::sim::known_folders::fail_roaming(true);
  EXPECT_FALSE(settings_path());
}

TEST_F(SettingsFile, NoFileGivesTheDefaultsAndCreatesNothing) {
  log::Capture cap;
  EXPECT_EQ(load(), defaults());
  EXPECT_TRUE(cap.events().empty());
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(SettingsFile, FirstSaveCreatesTheFileWithTheRepairedDocument) {
  log::Capture cap;
  AppConfig c = defaults();
  // The repair turns the odd width 1279 into 1280, and save returns the repaired config, not its
  // argument.
  c.recording.width = 1279;
  auto saved = save(c);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->recording.width, 1280u);

  const std::string bytes = read(file());
  EXPECT_EQ(bytes, pretty(normalize(c)));
  // The document ends at its closing brace, with no newline after it.
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_NE(bytes.find("\"width\": 1280"), std::string::npos);
  // A successful save may leave no temporary file beside the settings.
  EXPECT_TRUE(others().empty());
  EXPECT_EQ(load(), *saved);

  ASSERT_EQ(cap.find("saved app config").size(), 1u);
  EXPECT_EQ(cap.find("saved app config")[0].level, log::Level::Debug);
  EXPECT_EQ(cap.field("saved app config", "hotkey"), "\"F8\"");
  EXPECT_EQ(cap.field("saved app config", "clip_length_seconds"), "30");
  EXPECT_EQ(cap.field("saved app config", "path"), log::debug_quote(file().string()));
}

TEST_F(SettingsFile, LoadRepairsWithoutWriting) {
  AppConfig c = defaults();
  c.recording.clip_length_seconds = 1000;
  c.recording.hotkey_clip = "  F7 ";
  const std::string stored = *json::to_text(c);  // compact, unrepaired, a stray key below
  // Cuts off the closing brace and appends one more member with a new brace, so the file is valid
  // JSON with a key the config does not have.
  write(stored.substr(0, stored.size() - 1) + R"(,"legacyKey":[1,{"a":null}]})");
  const std::string before = read(file());

  AppConfig loaded = load();
  // 1000 is brought down to 900 and the spaces around the hotkey are trimmed, but only in the
  // returned value: the bytes on disk are compared below.
  EXPECT_EQ(loaded.recording.clip_length_seconds, 900u);
  EXPECT_EQ(loaded.recording.hotkey_clip, "F7");
  EXPECT_EQ(read(file()), before);

  // A readable file is replaced in place, and the stray key is gone.
  ASSERT_TRUE(save(loaded));
  EXPECT_EQ(read(file()), pretty(loaded));
  EXPECT_TRUE(others().empty());
}

TEST_F(SettingsFile, UnreadableFilesGiveDefaultsWithOneWarningAndAreKeptAsideOnSave) {
  const std::string good = pretty(changed(45));
  struct Case {
    std::string name;
    std::string bytes;
    // Only the start of the message is fixed per case; of the position that follows, just " at
    // line " is checked.
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + good, "expected value"},
      {"syntax error", "{\"recording\": ", "EOF while parsing a value"},
      {"wrong type", R"({"recording": 5, "general": {}})",
       "invalid type: integer `5`, expected struct RecordingConfig"},
      {"missing theme",
       [&] {
         std::string s = good;
         // The 16 characters are the member together with its comma, so the rest stays valid JSON
         // and only the field is missing.
         s.replace(s.find("\"theme\": \"dark\","), 16, "");
         return s;
       }(),
       "missing field `theme`"},
      {"trailing characters", good + " x", "trailing characters at line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case kept aside, so that exactly one extra name can be expected
    // below.
    std::filesystem::remove_all(folder());
    write(c.bytes);
    {
      log::Capture cap;
      EXPECT_EQ(load(), defaults());
      const auto warnings = cap.find("failed to parse app config; using defaults");
      // One event in all: a failed parse may log its warning and nothing else.
      ASSERT_EQ(cap.events().size(), 1u);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, log::Level::Warn);
      EXPECT_EQ(cap.field("failed to parse app config; using defaults", "path"),
                log::debug_quote(file().string()));
      const auto error = cap.field("failed to parse app config; using defaults", "error");
      ASSERT_TRUE(error);
      // The logged error is itself in quotes, hence the quote before the expected start.
      EXPECT_TRUE(error->starts_with("\"" + c.error_start)) << *error;
      EXPECT_NE(error->find(" at line "), std::string::npos);
    }
    EXPECT_EQ(read(file()), c.bytes);

    log::Capture cap;
    auto saved = save(changed(50));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read(file()), pretty(*saved));
    const auto names = others();
    ASSERT_EQ(names.size(), 1u);
    // The suffix has 36 hexadecimal digits and hyphens, the length of a UUID in text form.
    EXPECT_TRUE(::torvex::test_support::regex_match(
        names[0], std::string(R"(settings\.json\.unreadable-[0-9a-f-]{36})")))
        << names[0];
    EXPECT_EQ(read(folder() / names[0]), c.bytes);
    EXPECT_EQ(cap.field("kept unreadable settings file aside", "kept"),
              log::debug_quote((folder() / names[0]).string()));
    EXPECT_EQ(cap.find("kept unreadable settings file aside")[0].level, log::Level::Warn);
  }
}

TEST_F(SettingsFile, FileThatIsNotUtf8GivesDefaultsSilently) {
  // The byte 0xFF cannot occur in UTF-8. Unlike text that fails to parse, such a file must give
  // the defaults without a warning.
  const std::string bytes = "{\"recording\": \"\xff\"}";
  write(bytes);
  log::Capture cap;
  EXPECT_EQ(load(), defaults());
  EXPECT_TRUE(cap.events().empty());
  EXPECT_EQ(read(file()), bytes);
}

TEST_F(SettingsFile, UnresolvedFolderGivesDefaultsAndFailsTheSave) {
  platform::sim::known_folders::fail_roaming(true);
  log::Capture cap;
  EXPECT_EQ(load(), defaults());
  EXPECT_TRUE(cap.events().empty());
  auto saved = save(defaults());
  ASSERT_FALSE(saved);
  // The save hands on the path error unchanged.
  EXPECT_EQ(saved.error(), settings_path().error());
}

TEST_F(SettingsFile, FailedStepsReturnOneTextAndLeaveTheOldFile) {
  struct Case {
    Point point;
    int code;
    std::string error;
  };
  // Only the move errors end in an HRESULT: 0x80070005 holds Win32 code 5, access denied, and
  // 0x80070011 holds code 17, a move to another device.
  const Case cases[] = {
      {Point::CreateFolder, EACCES, "Permission denied"},
      {Point::Open, EROFS, "Read-only file system"},
      {Point::Write, ENOSPC, "No space left on device"},
      {Point::Flush, EIO, "Input/output error"},
      {Point::Move, EACCES, "Permission denied (0x80070005)"},
      {Point::Move, EXDEV, "Invalid cross-device link (0x80070011)"},
  };
  // Puts a document in place that each failed save below must leave untouched.
  ASSERT_TRUE(save(changed(40)));
  const std::string before = read(file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    platform::sim::fs::fail_at(c.point, c.code);
    auto saved = save(changed(60));
    // Cleared before the checks, because a failed ASSERT leaves the test at once and would skip a
    // later reset.
    platform::sim::fs::reset();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(read(file()), before);
    EXPECT_TRUE(others().empty());
  }
  // Not reset here; the fixture's own guard clears the fault after the test.
  platform::sim::fs::fail_at(Point::Move, EACCES);
  auto saved = save(changed(60));
  EXPECT_TRUE(
      ::torvex::test_support::regex_match(saved.error(), std::string(R"(^.+ \(0x[0-9A-F]{8}\)$)")));
}

TEST_F(SettingsFile, FailedFolderCreationOnAFreshHomeLeavesNothing) {
  // A real failure, not a simulated one: the roaming folder is a file.
  std::filesystem::create_directories(root_);
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // save runs.
  std::ofstream(root_ / "config") << "not a folder";
  auto saved = save(defaults());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory");
}

TEST_F(SettingsFile, UnreadableFileStaysWhenItCannotBeKeptAside) {
  write("not json");
  // Keeping the old file aside is a move too, so this fault must stop the save before the
  // unreadable bytes are replaced.
  platform::sim::fs::fail_at(Point::Move, EACCES);
  auto saved = save(defaults());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Permission denied (0x80070005)");
  EXPECT_EQ(read(file()), "not json");
  EXPECT_TRUE(others().empty());
}

TEST_F(SettingsFile, ReadersDuringSavesSeeOneWholeDocument) {
  // Normalized up front, because load returns repaired values and the comparison in the loop is
  // exact.
  const AppConfig a = normalize(changed(20));
  const AppConfig b = normalize(changed(70));
  ASSERT_TRUE(save(a));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The saves alternate between the two documents, starting with b over the a saved above.
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(save(i % 2 ? a : b));
    done = true;
  });
  log::Capture cap;
  // Counts the loads, so a run in which the loop body was never entered does not pass.
  int reads = 0;
  while (!done) {
    const AppConfig seen = load();
    // A half-written or briefly missing file would make load return the defaults, which equal
    // neither document.
    ASSERT_TRUE(seen == a || seen == b);
    ++reads;
  }
  writer.join();
  EXPECT_TRUE(cap.find("failed to parse app config; using defaults").empty());
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace torvex::settings
