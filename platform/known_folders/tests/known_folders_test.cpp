/*
 * Checks the folder queries against an environment the fixture controls. Before each test it saves
 * the variables, makes a fresh home and points HOME and the runtime folder into it; afterwards it
 * restores the variables and deletes the home. The tests cover where paths come from, what the
 * temporary folder refuses, how scripted failures stay apart and which variables the start-up call
 * fills. They change the process environment, so they must not run in parallel threads of one
 * process.
 */
#include "platform/known_folders/known_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/known_folders.h"
#include "platform/sim/sim.h"

namespace torvex::platform::known_folders {
namespace {

namespace fs = std::filesystem;

// Saves the variables the folders depend on, gives the test a temporary
// home, and puts everything back afterwards.
class KnownFoldersTest : public ::testing::Test {
 protected:
  // A variable that a test sets must be listed here, or its value outlives the test.
  static constexpr const char* kVariables[] = {"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                               "TMPDIR",         "APPDATA",         "LOCALAPPDATA",
                                               "XDG_RUNTIME_DIR"};

  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // Saved before the ASSERT below, because TearDown runs even when SetUp fails and restores
      // from this map.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    // Read while TMPDIR still has the caller's value; the loop below clears it. mkdtemp replaces
    // the X characters in place, so the text must be a writable string.
    std::string pattern = (fs::temp_directory_path() / "torvex-known-folders-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    // Cleared so that settings of the machine running the test cannot decide the results.
    for (const char* name : kVariables) {
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The error_code overload does not report file-system failures by throwing, so a failed
    // cleanup does not fail the test.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // An empty optional unsets the variable, while empty text sets it to "". The table below needs
  // both, as they are separate cases.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  fs::path home_;
  sim::ScopedReset sim_{sim::known_folders::reset};

 private:
  // No value means the variable was unset before the test, so TearDown removes it instead of
  // leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Folds path and error into one string, so a table row can state either outcome and a mismatch
// prints in full.
std::string text(const std::expected<fs::path, std::string>& result) {
  return result ? result->string() : "error: " + result.error();
}

TEST_F(KnownFoldersTest, ResolvesFromXdgVariablesOrHomeDefaults) {
  struct Case {
    const char* name;
    bool home_set;
    std::optional<std::string> xdg_config;
    std::optional<std::string> xdg_data;
    std::string roaming;  // "~" stands for the temporary home
    std::string local;
  };
  const std::vector<Case> cases = {
      {"defaults", true, std::nullopt, std::nullopt, "~/.config", "~/.local/share"},
      {"absolute xdg", true, "/srv/cfg", "/srv/data", "/srv/cfg", "/srv/data"},
      {"relative xdg is unset", true, "cfg", "./data", "~/.config", "~/.local/share"},
      {"empty xdg is unset", true, "", "", "~/.config", "~/.local/share"},
      {"xdg without home", false, "/srv/cfg", "/srv/data", "/srv/cfg", "/srv/data"},
      {"nothing set", false, std::nullopt, std::nullopt,
       "error: could not resolve the roaming application-data folder: HOME is not set",
       "error: could not resolve the local application-data folder: HOME is not set"},
      {"relative xdg without home", false, "cfg", "data",
       "error: could not resolve the roaming application-data folder: HOME is not set",
       "error: could not resolve the local application-data folder: HOME is not set"},
  };
  // The home's name is random, so rows write "~" and it is filled in here: "~/.config" becomes the
  // home plus "/.config". Error texts do not start with "~" and come back unchanged.
  auto expand = [&](std::string expected) {
    if (expected.starts_with("~")) {
      expected.replace(0, 1, home_.string());
    }
    return expected;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("HOME", c.home_set ? std::optional<std::string>(home_.string()) : std::nullopt);
    set("XDG_CONFIG_HOME", c.xdg_config);
    set("XDG_DATA_HOME", c.xdg_data);

    EXPECT_EQ(text(roaming_app_data()), expand(c.roaming));
    EXPECT_EQ(text(local_app_data()), expand(c.local));
    // When the base folder fails, the application folder must return the same error with no
    // identifier added, so the suffix is expected only on success.
    const bool roaming_ok = !c.roaming.starts_with("error");
    const bool local_ok = !c.local.starts_with("error");
    EXPECT_EQ(text(app_data_dir()),
              roaming_ok ? expand(c.roaming) + "/app.torvexd.desktop" : expand(c.roaming));
    EXPECT_EQ(text(app_local_data_dir()),
              local_ok ? expand(c.local) + "/app.torvexd.desktop" : expand(c.local));
  }
}

TEST_F(KnownFoldersTest, TempFolderIsAPrivateFolderOfTheUser) {
  const auto mode_of = [](const fs::path& p) {
    struct stat st{};
    // lstat looks at the entry itself, so a link would show its own mode and not its target's. A
    // missing entry gives 0, which fails the 0700 checks.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  // Under the runtime folder, which is made when a bare session lacks it.
  set("XDG_RUNTIME_DIR", (home_ / "run").string());
  set("TMPDIR", (home_ / "tmp").string());
  // The "run" folder does not exist yet, so this call must make both it and the folder inside it.
  EXPECT_EQ(text(temp_dir()), (home_ / "run" / "torvexd-temp").string());
  EXPECT_EQ(mode_of(home_ / "run"), 0700u);
  EXPECT_EQ(mode_of(home_ / "run" / "torvexd-temp"), 0700u);
  // Else a per-user folder in TMPDIR, never the shared folder itself.
  set("XDG_RUNTIME_DIR", std::nullopt);
  // TMPDIR is made by the test, unlike the runtime folder, for which temp_dir() has its own
  // creation step.
  fs::create_directories(home_ / "tmp");
  const fs::path own = home_ / "tmp" / ("torvexd-temp-" + std::to_string(::geteuid()));
  EXPECT_EQ(text(temp_dir()), own.string());
  EXPECT_EQ(mode_of(own), 0700u);

  // Each row plants something at the exact path temp_dir() will choose and names a part of the
  // expected error. The lambdas capture nothing, which lets them convert to plain function
  // pointers.
  struct Refused {
    const char* what;
    void (*plant)(const fs::path& at, const fs::path& elsewhere);
    const char* text;
  };
  const std::vector<Refused> refused = {
      {"a link",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, at);
       },
       "is a symbolic link"},
      {"open to others",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0755);
       },
       "is open to other users"},
      {"a file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; },
       "is not a folder"},
      {"another user's",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0700);
         (void)::chown(at.c_str(), ::geteuid() + 4242, ::getegid());
       },
       "belongs to another user"},
  };
  // The link's target is itself a private folder of this user, so the refusal must come from the
  // link and not from what it points to.
  const fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.what);
    // Giving a folder to another user id needs root; without it the chown would fail and the
    // folder would be accepted.
    if (std::string_view(c.what) == "another user's" && ::geteuid() != 0) continue;
    // Clears the folder made by the successful call above or the last row's plant. For a link,
    // only the link goes and its target stays for later use.
    fs::remove_all(own);
    c.plant(own, elsewhere);
    auto dir = temp_dir();
    // Stops the test here on an unexpected success, since error() may not be read from a result
    // that holds a value.
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().find(c.text), std::string::npos) << dir.error();
  }
}

TEST_F(KnownFoldersTest, SimulatedFailuresAffectOnlyTheirFolder) {
  struct Case {
    void (*fail)(bool);
    bool roaming_fails;
    bool local_fails;
    bool temp_fails;
  };
  const std::vector<Case> cases = {
      {sim::known_folders::fail_roaming, true, false, false},
      {sim::known_folders::fail_local, false, true, false},
      {sim::known_folders::fail_temp, false, false, true},
  };
  for (const Case& c : cases) {
    // Starts each row with no failure set, so a switch left on by the row before cannot hide a
    // mix-up.
    sim::known_folders::reset();
    c.fail(true);
    EXPECT_EQ(!roaming_app_data(), c.roaming_fails);
    // The application folder is built from its base, so it must fail together with it and with no
    // other switch.
    EXPECT_EQ(!app_data_dir(), c.roaming_fails);
    EXPECT_EQ(!local_app_data(), c.local_fails);
    EXPECT_EQ(!app_local_data_dir(), c.local_fails);
    EXPECT_EQ(!temp_dir(), c.temp_fails);
    c.fail(false);
    // Switching the failure off must be enough to bring the folder back, with no reset in between.
    EXPECT_TRUE(roaming_app_data() && local_app_data() && temp_dir());
  }
  sim::known_folders::fail_roaming(true);
  EXPECT_EQ(text(roaming_app_data()),
            "error: could not resolve the roaming application-data folder: the folder query "
            "failed");
}

TEST_F(KnownFoldersTest, InitEnvironmentFillsOnlyUnsetVariables) {
  set("XDG_CONFIG_HOME", "/srv/cfg");
  set("LOCALAPPDATA", "/kept/local");
  // APPDATA was cleared by SetUp and gets the XDG value; LOCALAPPDATA already has one and must
  // keep it, although the local folder would resolve to a different path.
  init_environment();
  EXPECT_STREQ(std::getenv("APPDATA"), "/srv/cfg");
  EXPECT_STREQ(std::getenv("LOCALAPPDATA"), "/kept/local");

  set("APPDATA", std::nullopt);
  set("LOCALAPPDATA", std::nullopt);
  set("HOME", std::nullopt);
  set("XDG_CONFIG_HOME", std::nullopt);
  set("XDG_DATA_HOME", "/srv/data");
  // With HOME and XDG_CONFIG_HOME gone, roaming cannot be resolved, while local still can through
  // its absolute XDG value. This shows the two are handled independently.
  init_environment();
  EXPECT_EQ(std::getenv("APPDATA"), nullptr) << "an unresolvable folder leaves it unset";
  EXPECT_STREQ(std::getenv("LOCALAPPDATA"), "/srv/data");
}

}  // namespace
}  // namespace torvex::platform::known_folders
