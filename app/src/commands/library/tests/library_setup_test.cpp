/*
 * Runs manage_clip_library against a temporary home and checks which catalog, if any, ends up in
 * the managed states. A database file that opens is used as it is; a spoiled file or an unresolved
 * data folder leads to a catalog in memory; when that fails too, no state is managed. The call
 * returns true for both file and memory, so the captured log lines are what tell those two routes
 * apart.
 */
#include "app/src/commands/library/library_setup.h"

#include <gtest/gtest.h>

#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/commands/library/library_state.h"
#include "platform/sim/known_folders.h"

namespace torvex::commands::library {
namespace {

namespace fs = std::filesystem;

class LibrarySetupTest : public library_testing::TempHome {
 protected:
  fs::path db() const { return root() / "config" / "app.torvexd.desktop" / "library.db"; }
  platform::shell::ManagedState states_;
  // Built from states_, so it must stay declared after it: members are initialised in declaration
  // order.
  app::AppHandle app_{states_};
};

TEST_F(LibrarySetupTest, OpensTheFileInTheApplicationDataDirectory) {
  log::Capture cap;
  ASSERT_TRUE(manage_clip_library(app_));
  auto* state = states_.state<LibraryState>();
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(fs::exists(db()));
  EXPECT_TRUE(cap.find("failed to open clip library").empty());
}

TEST_F(LibrarySetupTest, FallsBackToMemoryWhenTheFileCannotBeADatabase) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  // The folder cannot be opened as a file at all, while the 2048 '#' bytes are a regular file
  // without an SQLite header.
  const std::vector<Case> cases = {
      {"folder in its place", [](const fs::path& p) { fs::create_directories(p); }},
      {"not a database", [](const fs::path& p) { write_file(p, std::string(2048, '#')); }},
  };
  for (const auto& c : cases) {
    // The first case leaves a folder at this path, which would stop the second from writing its
    // file there.
    fs::remove_all(db());
    c.spoil(db());
    // Fresh states for each case, so a LibraryState from the case before cannot satisfy the checks
    // below.
    platform::shell::ManagedState states;
    app::AppHandle app(states);
    log::Capture cap;
    ASSERT_TRUE(manage_clip_library(app)) << c.name;
    EXPECT_EQ(cap.field("failed to open clip library", "path"), db().string()) << c.name;
    EXPECT_EQ(cap.field("using non-persistent in-memory clip library fallback", "reason"),
              "durable library database open failed")
        << c.name;
    EXPECT_TRUE(cap.field("failed to open clip library", "error")
                    .value_or("")
                    .starts_with("library backend failure: "))
        << c.name;
    auto* state = states.state<LibraryState>();
    ASSERT_NE(state, nullptr);
    // One upsert followed by a list of exactly one clip shows that the fallback works and starts
    // empty each time.
    records::LibraryClip clip;
    clip.id = "m";
    ASSERT_TRUE(state->library->upsert(clip)) << c.name;
    EXPECT_EQ(state->library->list()->size(), 1u) << c.name;
  }
}

TEST_F(LibrarySetupTest, AnUnresolvedDataFolderFallsBackToMemoryWithItsReason) {
  platform::sim::known_folders::fail_roaming(true);
  log::Capture cap;
  const bool managed = manage_clip_library(app_);
  // Switched back before the first assertion, because a failing ASSERT returns from the test and
  // would leave the simulated failure on.
  platform::sim::known_folders::fail_roaming(false);
  ASSERT_TRUE(managed);
  EXPECT_TRUE(cap.field("failed to resolve app data dir for clip library", "error")
                  .value_or("")
                  .starts_with("could not resolve the roaming application-data folder"));
  EXPECT_EQ(cap.field("using non-persistent in-memory clip library fallback", "reason"),
            "app data directory resolution failed");
  ASSERT_NE(states_.state<LibraryState>(), nullptr);
  EXPECT_FALSE(fs::exists(db()));
}

// Not even a catalog in memory: the run goes on without one, saying why.
TEST_F(LibrarySetupTest, NoCatalogAtAllLeavesTheLibraryOut) {
  fs::create_directories(db());
  log::Capture cap;
  // The folder made above blocks the file, so the opener passed here is reached, and its error
  // ends the last route.
  const bool managed = manage_clip_library(app_, [] {
    return adapters::library::LibraryResult<std::shared_ptr<adapters::library::ClipLibrary>>(
        std::unexpected(torvex::library::LibraryError::backend("out of memory")));
  });
  EXPECT_FALSE(managed);
  EXPECT_EQ(states_.state<LibraryState>(), nullptr);
  // The two fields name different failures: "reason" is why the file was given up, "error" is why
  // memory failed as well.
  EXPECT_EQ(cap.field("failed to open in-memory clip library fallback", "reason"),
            "durable library database open failed");
  EXPECT_TRUE(cap.field("failed to open in-memory clip library fallback", "error")
                  .value_or("")
                  .ends_with("out of memory"));
  EXPECT_TRUE(cap.find("using non-persistent in-memory clip library fallback").empty());
}

}  // namespace
}  // namespace torvex::commands::library
