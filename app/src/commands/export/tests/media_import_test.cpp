// Naming and copying imported editor media.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/commands/export/media_import.h"
#include "platform/sim/fs.h"

namespace torvex::commands::exporting {
namespace {

namespace fs = std::filesystem;

TEST(ImportedFileName, KeepsTheExtensionInLowerCase) {
  struct Case {
    std::string source;
    std::string extension;
  };
  // Only the part after the last dot counts, so "a.tar.GZ" gives ".gz". A leading dot, as in
  // ".hidden", starts a name and not an extension, and a trailing dot leaves nothing after it;
  // both fall back to ".bin".
  const std::vector<Case> cases = {
      {"/m/Song.MP3", ".mp3"},
      {"/m/a.tar.GZ", ".gz"},
      {"/m/noext", ".bin"},
      {"/m/.hidden", ".bin"},
      {"/m/trailing.", ".bin"},
      {"/m/x.\xFF\xFE", ".bin"},
      {"/m/clip.\xC3\x89T\xC3\x89", ".\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const std::string name = imported_file_name(c.source);
    // A UUID's text is 36 characters, so the rest starts at the dot. Index 14 is the first digit
    // of the third group, which holds the version.
    EXPECT_EQ(name.substr(36), c.extension) << c.source;
    EXPECT_EQ(name[14], '7') << name;  // a version 7 UUID
  }
}

class MediaImportTest : public library_testing::TempHome {
 protected:
  void TearDown() override {
    // Clears a fault left armed by a test that stopped early.
    platform::sim::fs::reset();
    TempHome::TearDown();
  }
  fs::path imports() const { return root() / "data" / "Torvexd" / "clips" / "imports"; }
};

TEST_F(MediaImportTest, AFailedCopyLeavesNoPartialFile) {
  const fs::path source = root() / "music" / "Song.mp3";
  write_file(source, std::string(600 * 1024, 's'));
  platform::sim::fs::fail_at(platform::sim::fs::Point::Write, ENOSPC);
  auto copied = import_media_file(source.string());
  platform::sim::fs::reset();
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "import_editor_media: copy failed: No space left on device");
  // is_empty throws for a missing path, so this also shows that the folder had been made before
  // the copy failed.
  EXPECT_TRUE(fs::is_empty(imports()));
  EXPECT_EQ(read_file(source).size(), 600u * 1024);

  // With the fault cleared the same source must import normally.
  auto again = import_media_file(source.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_file(*again), read_file(source));
}

}  // namespace
}  // namespace torvex::commands::exporting
