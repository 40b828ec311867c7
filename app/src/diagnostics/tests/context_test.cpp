/*
 * Checks the diagnostics context, its tags and the command-line scan. Tests that build a context
 * run in a fixture that points the home, configuration, data and runtime folders into a temporary
 * directory, so the user's own settings play no part. The remaining tests call the argument and
 * tag functions directly and need no such setup.
 */
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/diagnostics/diagnostics_context.h"
#include "app/src/diagnostics/session.h"
#include "app/src/diagnostics/tests/test_support.h"
#include "app/src/settings/defaults.h"
#include "app/src/settings/settings_file.h"
#include "platform/sim/elevation.h"
#include "platform/sim/sim.h"

namespace torvex::diagnostics {
namespace {

// The context reads the settings file: it lives in a temporary home.
class ContextTest : public ::testing::Test {
 protected:
  // The source is process-wide and a test's callback refers to that test's local variables, so it
  // must be gone before another test builds a context.
  void TearDown() override { set_hardware_acceleration_source(nullptr); }
  // Declared first because the members below build their paths from it. Members are destroyed in
  // reverse order, so the directory outlasts them.
  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
  testing::ScopedEnv data_env_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  // The simulated machine's elevation is kept under the runtime folder.
  testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", (home_.path() / "run").string()};
  // Comes after the environment members so that the simulated state is found under the temporary
  // runtime folder, not the real one.
  platform::sim::ScopedReset sim_{platform::sim::elevation::reset};
};

TEST_F(ContextTest, FixedFieldsAndAStableVersion7SessionId) {
  DiagnosticsContext first = build_diagnostics_context();
  DiagnosticsContext second = build_diagnostics_context();
  const std::string& id = first.session_id;
  ASSERT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the UUID
  // version.
  EXPECT_EQ(id[14], '7');
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // The conditional binds more loosely than &&, so both character checks belong to the
    // non-hyphen branch.
    EXPECT_TRUE(hyphen ? id[i] == '-' : std::isxdigit(id[i]) && !std::isupper(id[i])) << id;
  }
  EXPECT_EQ(second.session_id, id);
  EXPECT_EQ(session_id(), id);
  EXPECT_EQ(first.app_version, "0.8.0");
  EXPECT_EQ(first.release_channel, "stable");
  EXPECT_EQ(first.os, "windows");
  EXPECT_EQ(first.arch, "x86_64");
  // The test program is not started with "--minimized".
  EXPECT_FALSE(first.start_minimized);
  EXPECT_EQ(crash_report_release(), "torvex-desktop@0.8.0");
}

TEST_F(ContextTest, HardwareAccelerationFollowsTheSettingsFile) {
  // No file yet: the settings default.
  EXPECT_TRUE(build_diagnostics_context().webview_hardware_acceleration);
  // Starting with false departs from the default at once, and switching back and forth shows that
  // the value is loaded anew for each build, not remembered.
  for (bool on : {false, true, false}) {
    records::AppConfig changed = settings::defaults();
    changed.general.webview_hardware_acceleration = on;
    ASSERT_TRUE(settings::save(changed));
    EXPECT_EQ(build_diagnostics_context().webview_hardware_acceleration, on);
  }
}

TEST_F(ContextTest, HardwareAccelerationSourceIsAskedOnEveryBuild) {
  bool setting = false;
  int reads = 0;
  set_hardware_acceleration_source([&] {
    ++reads;
    return setting;
  });
  EXPECT_FALSE(build_diagnostics_context().webview_hardware_acceleration);
  setting = true;
  EXPECT_TRUE(build_diagnostics_context().webview_hardware_acceleration);
  // Two builds, two reads: the callback is asked exactly once per build and its answer is not
  // cached.
  EXPECT_EQ(reads, 2);
}

TEST_F(ContextTest, ElevationFollowsTheStandIn) {
  EXPECT_FALSE(build_diagnostics_context().elevated);
  platform::sim::elevation::set_elevated(true);
  EXPECT_TRUE(build_diagnostics_context().elevated);
  platform::sim::elevation::set_elevated(false);
  EXPECT_FALSE(build_diagnostics_context().elevated);
}

TEST(MinimizedArgument, OnlyTheExactBytesMatch) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    bool minimized;
  };
  // The flag counts at any position, even first, where the program path normally stands. Changed
  // case, an added value, a leading space or a missing hyphen each make a different string, and an
  // empty list gives false.
  const Case cases[] = {
      {{"/opt/torvex/torvex_desktop"}, false},
      {{"/opt/torvex/torvex_desktop", "--minimized"}, true},
      {{"/opt/torvex/torvex_desktop", "torvex://auth/callback?ticket=1", "--minimized"}, true},
      {{"--minimized", "/opt/torvex/torvex_desktop"}, true},
      {{"/opt/torvex/torvex_desktop", "--Minimized"}, false},
      {{"/opt/torvex/torvex_desktop", "--minimized=1"}, false},
      {{"/opt/torvex/torvex_desktop", " --minimized"}, false},
      {{"/opt/torvex/torvex_desktop", "-minimized"}, false},
      // Not UTF-8: compared as bytes, it simply does not match.
      {{"/opt/torvex/torvex_desktop", "--minimized\xff", "\xc3("}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_minimized_argument(c.args), c.minimized)
        << (c.args.empty() ? "<none>" : c.args.back());
  }
}

TEST(ProcessArguments, ReadsTheRealCommandLine) {
  auto args = process_arguments();
  ASSERT_FALSE(args.empty());
  // Only the program's name is looked for, since the folder before it depends on where the build
  // puts the test.
  EXPECT_NE(args[0].find("test_app_diagnostics"), std::string::npos) << args[0];
}

TEST(SessionTags, NineTagsInOrder) {
  // The values are given by position, so they depend on the field order of DiagnosticsContext.
  // Acceleration is false between two true flags, so a mix-up with either neighbour would show.
  DiagnosticsContext context{"0190a6e2-7c3b-7def-8123-456789abcdef",
                             "0.8.0",
                             "stable",
                             true,
                             false,
                             true,
                             "windows",
                             "x86_64"};
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"app.layer", "native"},
      {"app.version", "0.8.0"},
      {"release.channel", "stable"},
      {"session.id", "0190a6e2-7c3b-7def-8123-456789abcdef"},
      {"process.elevated", "true"},
      {"webview.hardware_acceleration", "false"},
      {"startup.minimized", "true"},
      {"os", "windows"},
      {"arch", "x86_64"},
  };
  EXPECT_EQ(session_tags(context), expected);
}

}  // namespace
}  // namespace torvex::diagnostics
