/*
 * Checks which clip ids may name a file, and how the removal on clip deletion behaves when it
 * succeeds, finds nothing, fails or has no folder to work in. The function under test returns
 * nothing, so the tests look at the files left under a temporary root and at the warnings caught
 * by log::Capture.
 */
#include "app/src/commands/editor_project/project_files.h"

#include <gtest/gtest.h>

#include "app/src/adapters/library/tests/temp_home.h"

namespace torvex::commands::editor_project {
namespace {

namespace fs = std::filesystem;

TEST(ClipId, OnlyShortAsciiWordCharactersNameAFile) {
  struct Case {
    std::string id;
    bool valid;
  };
  // 128 and 129 letters sit on either side of the length limit. The NUL case passes its length, 3,
  // because the literal alone would be cut to "a".
  const std::vector<Case> cases = {
      {"abc-DEF_123", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a.b", false},
      {"../x", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_clip_id(c.id), c.valid) << c.id;
}

class RemoveProjectTest : public library_testing::TempHome {
 protected:
  fs::path folder() const { return root() / "config" / "app.torvexd.desktop" / "editor-projects"; }
  platform::shell::ManagedState states_;
  app::AppHandle app_{states_};
};

TEST_F(RemoveProjectTest, RemovesTheProjectAndIsQuietWhenThereIsNone) {
  write_file(folder() / "c1.json", "{}");
  // A copy set aside earlier must outlive the removal, which unlinks only the .json file.
  write_file(folder() / "c1.corrupt", "x");
  log::Capture cap;
  remove_editor_project_for_clip(app_, "c1");
  remove_editor_project_for_clip(app_, "never-edited");
  EXPECT_FALSE(fs::exists(folder() / "c1.json"));
  EXPECT_TRUE(fs::exists(folder() / "c1.corrupt"));
  EXPECT_TRUE(cap.find("failed to remove editor project on clip delete").empty());
}

TEST_F(RemoveProjectTest, FailuresAreWarningsNamingTheClip) {
  struct Case {
    std::string id;
    std::string error;
  };
  // A directory under the project's name makes unlink fail with an error other than a missing
  // file, which would count as success.
  fs::create_directories(folder() / "locked.json" / "inside");
  const std::vector<Case> cases = {
      {"../x", "invalid clip id: ../x"},
      {"locked", "could not discard editor project: Is a directory"},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    remove_editor_project_for_clip(app_, c.id);
    EXPECT_EQ(cap.field("failed to remove editor project on clip delete", "clip_id"), c.id);
    EXPECT_EQ(cap.field("failed to remove editor project on clip delete", "error"), c.error);
  }
  EXPECT_TRUE(fs::is_directory(folder() / "locked.json"));
}

TEST_F(RemoveProjectTest, AnUnresolvableDataFolderDoesNothing) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  log::Capture cap;
  // This id would cause a warning if the folder resolved, so silence shows that the folder is
  // tried first.
  remove_editor_project_for_clip(app_, "../x");
  EXPECT_TRUE(cap.find("failed to remove editor project on clip delete").empty());
  auto dir = editor_projects_dir(app_);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().starts_with("could not resolve app data dir: ")) << dir.error();
}

}  // namespace
}  // namespace torvex::commands::editor_project
