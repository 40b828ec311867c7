// The registry file and the rules around it: path keys, hand-edited files,
// the crash-safe save, id resolution and the recorder's override.

#include "app/src/commands/storage/registry.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "app/src/commands/storage/path_key.h"
#include "app/src/commands/storage/tests/storage_fixture.h"
#include "platform/sim/fs.h"
#include "platform/sim/sim.h"

namespace torvex::commands::storage {
namespace {

namespace fs = std::filesystem;
using records::StorageRegistry;

TEST(PathKey, FoldsSlashesAndTrailingSeparatorsAndLetterCaseOnlyWhereNamesFoldIt) {
  struct Case {
    std::string_view path;
    std::string_view folded;  // on a file system that folds letter case
    std::string_view exact;   // on one that compares names exactly
  };
  // The root and the empty path both end as the empty key, because no separator stays at the end
  // of a key. The byte FF is not valid UTF-8 and becomes U+FFFD (EF BF BD) in both modes.
  const Case cases[] = {
      {"D:\\Clips\\", "d:/clips", "D:/Clips"},
      {"d:/clips", "d:/clips", "d:/clips"},
      {"E:\\", "e:", "E:"},
      {"C:\\Games//", "c:/games", "C:/Games"},
      {"/", "", ""},
      {"/Media/ÄÖÜ Straße/ΣΟΦΙΑ", "/media/äöü straße/σοφια", "/Media/ÄÖÜ Straße/ΣΟΦΙΑ"},
      // The full mapping, not the simple one: U+0130 becomes i + U+0307.
      {"/x/İ", "/x/i\xCC\x87", "/x/İ"},
      {"/bad/\xFF", "/bad/\xEF\xBF\xBD", "/bad/\xEF\xBF\xBD"},
      {"", "", ""},
  };
  for (const bool fold : {true, false}) {
    platform::sim::fs::set_names_fold_case(fold);
    for (const auto& c : cases) {
      EXPECT_EQ(normalize_path_key(c.path), fold ? c.folded : c.exact) << c.path << " " << fold;
    }
  }
  // The folding mode is shared by the whole process, and this test has no fixture to restore it.
  // The loops use EXPECT, not ASSERT, so a mismatch cannot return before this line.
  platform::sim::fs::reset();
}

TEST(PathKey, AFolderHoldsOnlyWhatLiesBelowIt) {
  EXPECT_TRUE(key_within("d:/clips/x.mp4", "d:/clips"));
  EXPECT_TRUE(key_within("d:/clips", "d:/clips"));
  // A shared prefix is not enough: after d:/clips the next character must be a slash, and here it
  // is an o. A plain starts-with check would put the neighbouring folder inside this one.
  EXPECT_FALSE(key_within("d:/clipsold/x.mp4", "d:/clips"));
  EXPECT_TRUE(key_within("/any/where", ""));  // the root "/" holds every absolute path
}

class RegistryTest : public testing::StorageTest {};

TEST_F(RegistryTest, NoFileIsTheEmptyRegistryAndNothingIsWritten) {
  const auto registry = load_storage_registry();
  EXPECT_EQ(registry, StorageRegistry{});
  EXPECT_EQ(active_location_id(registry), "default");
  EXPECT_FALSE(fs::exists(registry_file()));
}

// Loading reports no error, only the empty registry, and must not write: the text on disk is still
// the user's list and can be mended by hand.
TEST_F(RegistryTest, AHandEditedFileThatCannotBeReadLoadsEmptyAndStaysAsItIs) {
  const std::string_view texts[] = {
      R"({"locations":[],"activeId":"a","activeId":"b"})",
      R"({"locations":[{"id":"loc-1","path":"/x"}],"activeId":""})",
      R"({"locations":[{"id":"loc-1","path":"/x","label":7}]})",
      R"({"locations":{}})",
      R"({"locations":[{"id":"loc-1","path":"/x","label":"X"}],)",
      "",
  };
  for (const auto text : texts) {
    write_file(registry_file(), text);
    EXPECT_EQ(load_storage_registry(), StorageRegistry{}) << text;
    EXPECT_EQ(read_file(registry_file()), text);
  }
}

TEST_F(RegistryTest, AnActiveIdThatNamesNoLocationFallsBackToDefault) {
  StorageRegistry registry{{{"loc-1", "/x", "X"}}, "loc-2"};
  EXPECT_EQ(active_location_id(registry), "default");
  registry.active_id = "loc-1";
  EXPECT_EQ(active_location_id(registry), "loc-1");
  registry.active_id = "LOC-1";  // ids compare exactly
  EXPECT_EQ(active_location_id(registry), "default");
}

TEST_F(RegistryTest, SavesTheIndentedLayoutWithoutAFinalNewlineOrLeftovers) {
  const StorageRegistry registry{{{"loc-1", "C:\\Clips", "Clips"}}, "default"};
  ASSERT_TRUE(save_storage_registry(registry));
  // The path holds one backslash, which JSON writes as two and this literal as four. The text must
  // stop at the closing brace.
  EXPECT_EQ(read_file(registry_file()),
            "{\n  \"locations\": [\n    {\n      \"id\": \"loc-1\",\n      \"path\": "
            "\"C:\\\\Clips\",\n      \"label\": \"Clips\"\n    }\n  ],\n  \"activeId\": "
            "\"default\"\n}");
  EXPECT_EQ(load_storage_registry(), registry);
  // The one entry allowed is the saved file itself; a temporary file that was neither moved nor
  // removed would make two.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(registry_file().parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

// A write that fails at any step must leave the previous file whole: the
// next load would otherwise see an empty registry and the next change would
// drop every location.
TEST_F(RegistryTest, AFailedSaveKeepsTheOldFileWhole) {
  using platform::sim::fs::Point;
  const StorageRegistry old{{{"loc-1", "/old", "old"}}, "loc-1"};
  ASSERT_TRUE(save_storage_registry(old));
  const std::string before = read_file(registry_file());
  // Differs from the old registry in both the list and the active id, so new text reaching the
  // file would show in the comparison below.
  const StorageRegistry next{{{"loc-1", "/old", "old"}, {"loc-2", "/new", "new"}}, "loc-2"};
  for (const Point point : {Point::Open, Point::Write, Point::Flush, Point::Move}) {
    // Ends with each round, so the failure set for one step is lifted before the next is tried and
    // only one step fails at a time.
    platform::sim::ScopedReset sim{platform::sim::fs::reset};
    platform::sim::fs::fail_at(point, ENOSPC);
    auto saved = save_storage_registry(next);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("No space left on device"), std::string::npos) << saved.error();
    EXPECT_EQ(read_file(registry_file()), before);
  }
}

// The real file system refusing the write part-way: a child process with a
// file-size limit smaller than the new text.
TEST_F(RegistryTest, ASaveOverTheFileSizeLimitReportsItAndKeepsTheOldFile) {
  const StorageRegistry old{{{"loc-1", "/old", "old"}}, "loc-1"};
  ASSERT_TRUE(save_storage_registry(old));
  const std::string before = read_file(registry_file());
  StorageRegistry big = old;
  big.locations.push_back({"loc-2", std::string(4096, 'p'), "big"});

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The limit is set in a child because a lowered hard limit cannot be raised again without
  // privileges, and it would then hold for every later test in this process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::signal(SIGXFSZ, SIG_IGN);  // a refused write, not a killed process
    // Leaves room for the old text plus 64 bytes, while the new text carries a 4096-character
    // path. The save can start writing but not finish, and the write fails with EFBIG, whose text
    // is File too large.
    rlimit limit{static_cast<rlim_t>(before.size() + 64), static_cast<rlim_t>(before.size() + 64)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = save_storage_registry(big);
    // Assertions made in the child would not reach the parent's results, so the outcome goes back
    // as text. The child then leaves by _exit, which skips the fixture's teardown of the home the
    // parent still uses.
    const std::string out = saved ? std::string("saved") : saved.error();
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[256];
  // Reads until the pipe reports its end, which comes only when no process holds the write end.
  // The parent closed its own copy first; otherwise this loop would never finish.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(answer, "File too large");
  EXPECT_EQ(read_file(registry_file()), before);
}

TEST_F(RegistryTest, ResolvesIdsToFoldersOrTheUsersTexts) {
  const fs::path gone = root() / "deleted-folder" / "clips";
  const fs::path here = root() / "here";
  fs::create_directories(here);
  ASSERT_TRUE(save_storage_registry({{{"loc-gone", gone.string(), "gone"},
                                      {"loc-off", "unplugged-drive/clips", "off"},
                                      {"loc-here", here.string(), "here"},
                                      {"loc-on-root", "/torvexd-not-made-yet", "root"}},
                                     ""}));
  struct Case {
    std::string_view id;
    std::string answer;
  };
  // An id that is listed but cannot be reached is offline; an id that is not listed no longer
  // exists. LOC-GONE belongs to the second group because ids compare exactly.
  const Case cases[] = {
      {"default", default_dir().string()},
      {"loc-here", here.string()},
      // Removed: what held it still exists, but that is not its volume.
      {"loc-gone", "That location is offline right now."},
      {"loc-off", "That location is offline right now."},
      // Missing from a volume whose root is there: it can be made again.
      {"loc-on-root", "/torvexd-not-made-yet"},
      {"loc-none", "That location no longer exists."},
      {"LOC-GONE", "That location no longer exists."},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_location_path(c.id);
    EXPECT_EQ(resolved ? resolved->string() : resolved.error(), c.answer) << c.id;
  }
}

TEST_F(RegistryTest, TheActiveLocationSteersTheRecordersClipsFolder) {
  const fs::path folder = root() / "games";
  fs::create_directories(folder);
  ASSERT_TRUE(save_storage_registry({{{"loc-1", folder.string(), "games"}}, "loc-1"}));
  apply_active_location_at_startup();
  EXPECT_EQ(adapters::recording::active_clips_dir(), folder);
  // The registry is passed in here, not read from disk. loc-9 names no entry, so the call must
  // also undo the override set just before and return the recorder to the default folder.
  apply_active_location({{{"loc-1", folder.string(), "games"}}, "loc-9"});
  EXPECT_EQ(adapters::recording::active_clips_dir(), default_dir());
}

}  // namespace
}  // namespace torvex::commands::storage
