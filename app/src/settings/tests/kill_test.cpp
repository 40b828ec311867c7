/*
 * Saves two different settings documents while the saves are killed at random points, and checks
 * that the file always holds exactly one of them, byte for byte, and still parses.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/src/settings/defaults.h"
#include "app/src/settings/normalize.h"
#include "app/src/settings/settings_file.h"
#include "app/src/settings/tests/temp_home.h"
#include "core/src/json/codec.h"
#include "tests/support/kill_loop.h"

namespace torvex::settings {
namespace {

using records::AppConfig;
using SettingsKill = testing::TempHome;

AppConfig with_clip_length(std::uint32_t seconds) {
  AppConfig c = defaults();
  c.recording.clip_length_seconds = seconds;
  // save() repairs before writing, so the expected text has to be built from the repaired value
  // too.
  return normalize(c);
}

TEST_F(SettingsKill, FileIsAlwaysOneWholeDocumentAfterSigkill) {
  const AppConfig a = with_clip_length(20);
  const AppConfig b = with_clip_length(70);
  const std::string text_a = *json::to_text_pretty(a);
  const std::string text_b = *json::to_text_pretty(b);
  // Gives the file whole content before the first kill.
  ASSERT_TRUE(save(a));

  auto whole = [&](const std::string& seen) { return seen == text_a || seen == text_b; };
  test_support::kill_saves_at_random(
      30, [&](bool first) { return save(first ? a : b).has_value(); },
      [&] { return whole(read(file())); },
      [&](int) {
        const std::string after = read(file());
        ASSERT_TRUE(whole(after)) << after;
        auto parsed = json::from_text<AppConfig>(after);
        ASSERT_TRUE(parsed) << parsed.error();
      });
  // Each temporary file left behind is a kill that landed inside a save.
  int interrupted = 0;
  for (const auto& name : others()) interrupted += name.ends_with(".tmp") ? 1 : 0;
  // Recorded, not asserted, since where a kill lands depends on timing.
  RecordProperty("kills_inside_a_save", interrupted);
}

}  // namespace
}  // namespace torvex::settings
