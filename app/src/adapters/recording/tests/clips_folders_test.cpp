#include "app/src/adapters/recording/clips_folders.h"

#include <gtest/gtest.h>

#include "app/src/adapters/library/tests/temp_home.h"

namespace torvex::adapters::recording {
namespace {

namespace fs = std::filesystem;

class ClipsFoldersTest : public library_testing::TempHome {
 protected:
  void TearDown() override {
    set_active_clips_dir(std::nullopt);
    TempHome::TearDown();
  }
};

TEST_F(ClipsFoldersTest, DefaultIsUnderLocalAppDataElseTheTemporaryFolder) {
  EXPECT_EQ(default_clips_dir(), root() / "data" / "Torvexd" / "clips");
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("LOCALAPPDATA");
  ::setenv("TMPDIR", root().c_str(), 1);
  // The temporary folder is the private one under the session's runtime folder.
  EXPECT_EQ(default_clips_dir(), root() / "run" / "torvexd-temp" / "Torvexd" / "clips");
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(ClipsFoldersTest, OverrideHoldsWhileItOrAnAncestorExists) {
  EXPECT_EQ(active_clips_dir(), default_clips_dir());

  // Not made yet, but its parent exists: new clips create it.
  const fs::path pending = root() / "games" / "clips";
  set_active_clips_dir(pending);
  EXPECT_EQ(active_clips_dir(), pending);

  // A relative override with no existing ancestor stands for a drive that
  // is gone: the default serves until it is back.
  const fs::path cwd = fs::current_path();
  fs::current_path(root());
  set_active_clips_dir(fs::path("drive") / "clips");
  EXPECT_EQ(active_clips_dir(), default_clips_dir());
  fs::create_directories(root() / "drive");
  EXPECT_EQ(active_clips_dir(), fs::path("drive") / "clips");
  fs::current_path(cwd);

  set_active_clips_dir(std::nullopt);
  EXPECT_EQ(active_clips_dir(), default_clips_dir());
}

}  // namespace
}  // namespace torvex::adapters::recording
