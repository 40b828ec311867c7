// Moving one clip: single files and bundle folders, by rename and by the
// copy road (forced by a rename that reports another volume), the manifest
// rewrite, and the copy road's failures through the file-system seam.

#include "app/src/commands/storage/clip_move.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "app/src/commands/storage/registry.h"
#include "app/src/commands/storage/tests/storage_fixture.h"
#include "core/src/json/text_reader.h"
#include "core/src/log/log.h"

namespace torvex::commands::storage {
namespace {

namespace fs = std::filesystem;

// The id doubles as the bundle folder's name. It contains letters as well as digits, which the
// test with the upper-cased parent folder needs to get a different spelling.
constexpr std::string_view kId = "0190a6e2-0000-7000-8000-000000000001";

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// The real file system, except that every rename reports another volume.
MoveFileOps across_volumes() {
  // Only rename is replaced; copying, flushing and removal stay real. EXDEV is what a rename
  // between two file systems reports, so the copy road runs although both folders lie under one
  // root.
  MoveFileOps ops = system_move_ops();
  ops.rename = [](const fs::path&, const fs::path&) { return errno_code(EXDEV); };
  return ops;
}

// Gives each test a source and a destination folder under the fixture's root, and a bundle builder
// with a matching check, so that the rename road and the copy road are held to the same end state.
class ClipMoveTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    from = root() / "from";
    // Two levels deep and not created here, so a move has to make the missing parents itself.
    to = root() / "to" / "nested";
  }

  // A bundle: the folder named after the id, its manifest, two segments and
  // a link to a folder outside it.
  fs::path make_bundle() {
    const fs::path bundle = from / kId;
    write_file(bundle / "seg-0.mp4", "zero");
    write_file(bundle / "seg-1.mp4", "one");
    fs::create_directories(root() / "outside");
    write_file(root() / "outside" / "big.bin", "not to be copied");
    // A copy that followed this link would duplicate the outside folder, and a removal that
    // followed it would empty that folder. The checks on the moved bundle rule out both.
    fs::create_directory_symlink(root() / "outside", bundle / "link");
    // The segment paths are absolute and point into the source folder, so they go stale unless the
    // move rewrites them. "segments" stands before "clipId" and "a", and "y" before "b", so the
    // later order checks can only pass if the keys were sorted on writing.
    write_file(bundle / "clip.torvexclip.json",
               R"({"segments":[{"path":")" + (bundle / "seg-0.mp4").string() +
                   R"(","z":1},{"path":")" + (bundle / "seg-1.mp4").string() +
                   R"("}],"clipId":"x","a":{"y":1,"b":2}})");
    return bundle / "clip.torvexclip.json";
  }

  // The end state both roads must reach. A failed ASSERT in here returns from this helper only;
  // the calling test carries on.
  void expect_bundle_moved(const std::string& moved) {
    const fs::path bundle = to / kId;
    EXPECT_EQ(moved, (bundle / "clip.torvexclip.json").string());
    EXPECT_FALSE(fs::exists(from / kId));
    EXPECT_EQ(read_file(bundle / "seg-1.mp4"), "one");
    EXPECT_TRUE(fs::is_symlink(bundle / "link"));
    EXPECT_EQ(fs::read_symlink(bundle / "link"), root() / "outside");
    // The link's target still has its file after the source bundle is gone, so the removal took
    // the link and not what it points to.
    EXPECT_TRUE(fs::exists(root() / "outside" / "big.bin"));
    const std::string manifest = read_file(bundle / "clip.torvexclip.json");
    auto parsed = json::parse(manifest);
    ASSERT_TRUE(parsed) << manifest;
    const auto& segments = parsed->find("segments")->as_array();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].find("path")->as_string(), (bundle / "seg-0.mp4").string());
    EXPECT_EQ(segments[1].find("path")->as_string(), (bundle / "seg-1.mp4").string());
    // Keys sorted at every level, other values kept.
    EXPECT_LT(manifest.find("\"a\""), manifest.find("\"clipId\""));
    // The quotes are part of the search text, so a match is a whole JSON string and not a letter
    // inside a path or a longer key.
    EXPECT_LT(manifest.find("\"b\""), manifest.find("\"y\""));
    EXPECT_LT(manifest.find("\"path\""), manifest.find("\"z\""));
  }

  fs::path from;
  fs::path to;
};

TEST_F(ClipMoveTest, ASingleFileMovesByRenameOrByCopyWithTheSameEndState) {
  for (const bool copy : {false, true}) {
    write_file(from / "clip.mp4", "bytes");
    auto moved = move_clip_files((from / "clip.mp4").string(), kId, to,
                                 copy ? across_volumes() : system_move_ops());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->local_path, (to / "clip.mp4").string());
    EXPECT_EQ(read_file(to / "clip.mp4"), "bytes");
    EXPECT_FALSE(fs::exists(from / "clip.mp4"));
    // Clears the destination for the second pass, which would otherwise be refused because a file
    // of that name is already there.
    fs::remove(to / "clip.mp4");
  }
}

TEST_F(ClipMoveTest, ABundleMovesAsAFolderWithItsManifestPointingIntoIt) {
  for (const bool copy : {false, true}) {
    const auto manifest = make_bundle();
    auto moved =
        move_clip_files(manifest.string(), kId, to, copy ? across_volumes() : system_move_ops());
    ASSERT_TRUE(moved) << moved.error();
    expect_bundle_moved(moved->local_path);
    // Takes the moved bundle away so that the copy pass finds the destination free; make_bundle
    // builds the source anew each time.
    fs::remove_all(to);
  }
}

// The rewrite of the manifest is no condition for the move: text that can't be parsed travels byte
// for byte and the move still succeeds.
TEST_F(ClipMoveTest, AManifestThatIsNotJsonIsLeftAsItIs) {
  const fs::path bundle = from / kId;
  write_file(bundle / "clip.torvexclip.json", "{not json");
  auto moved = move_clip_files((bundle / "clip.torvexclip.json").string(), kId, to);
  ASSERT_TRUE(moved);
  EXPECT_EQ(read_file(to / kId / "clip.torvexclip.json"), "{not json");
}

// The parent folder counts as the clip's bundle only when its name equals the id exactly. With the
// id in upper case it is an ordinary folder, so the file moves alone and the folder stays, along
// with anything else it might hold.
TEST_F(ClipMoveTest, AParentThatOnlyResemblesTheIdMovesTheFileAlone) {
  std::string upper(kId);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_file(from / upper / "clip.mp4", "x");
  auto moved = move_clip_files((from / upper / "clip.mp4").string(), kId, to);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->local_path, (to / "clip.mp4").string());
  EXPECT_TRUE(fs::is_directory(from / upper));
}

TEST_F(ClipMoveTest, TheSameFolderInAnotherSpellingMovesNothing) {
  write_file(from / "clip.mp4", "x");
  std::string upper = from.string();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Folding changes how paths are compared, and the upper-cased spelling counts as the same folder
  // only with it on. Nothing has to be found under that spelling, since no file is moved.
  platform::sim::fs::set_names_fold_case(true);
  for (const std::string& same : {from.string() + "/", from.string() + "//", upper}) {
    auto moved = move_clip_files((from / "clip.mp4").string(), kId, same);
    ASSERT_TRUE(moved);
    // The answer keeps the clip's existing path, not the spelling that was asked for.
    EXPECT_EQ(moved->local_path, (from / "clip.mp4").string()) << same;
    EXPECT_TRUE(fs::exists(from / "clip.mp4"));
  }
}

// Here "Clips" and "clips" are two folders: the move must really happen.
TEST_F(ClipMoveTest, AFolderDifferingOnlyInLetterCaseIsAnotherFolder) {
  const fs::path lower = root() / "clips";
  const fs::path upper = root() / "Clips";
  write_file(lower / "clip.mp4", "x");
  auto moved = move_clip_files((lower / "clip.mp4").string(), kId, upper);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->local_path, (upper / "clip.mp4").string());
  EXPECT_TRUE(fs::exists(upper / "clip.mp4"));
  EXPECT_FALSE(fs::exists(lower / "clip.mp4"));
}

TEST_F(ClipMoveTest, RefusesAMissingFileAndAnOccupiedDestination) {
  auto missing = move_clip_files((from / "gone.mp4").string(), kId, to);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "This clip's file is missing on disk.");

  write_file(from / "clip.mp4", "mine");
  fs::create_directories(to);
  // A check that follows links would call this name free, since the target doesn't exist. The
  // destination must be judged by the entry itself.
  fs::create_symlink(root() / "dangling", to / "clip.mp4");  // even a dangling link
  auto occupied = move_clip_files((from / "clip.mp4").string(), kId, to);
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error(), "The destination already has a file for this clip.");
  EXPECT_EQ(read_file(from / "clip.mp4"), "mine");

  write_file(root() / "file", "x");
  // A regular file stands where a parent folder is needed, so creating the destination fails
  // before the clip is touched.
  auto uncreatable = move_clip_files((from / "clip.mp4").string(), kId, root() / "file" / "sub");
  ASSERT_FALSE(uncreatable);
  EXPECT_TRUE(
      uncreatable.error().starts_with("couldn't create the destination folder: Not a "
                                      "directory (0x"))
      << uncreatable.error();
}

// A copy that fails part-way must not leave a partial copy that refuses
// every retry.
TEST_F(ClipMoveTest, AFailedCopyLeavesNothingAtTheDestinationAndARetrySucceeds) {
  const auto manifest = make_bundle();
  MoveFileOps ops = across_volumes();
  int copies = 0;
  // The first entry is copied for real and the second reports a full disk, so a partial bundle
  // exists at the destination when the failure comes. The counter is captured by reference and can
  // be set again from outside.
  ops.copy_entry = [&](const fs::path& a, const fs::path& b) {
    if (++copies == 2) return errno_code(ENOSPC);
    return system_move_ops().copy_entry(a, b);
  };
  auto failed = move_clip_files(manifest.string(), kId, to, ops);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No space left on device (0x80070070)");
  EXPECT_FALSE(fs::exists(to / kId));
  EXPECT_TRUE(fs::exists(manifest));

  write_file(from / "single.mp4", "x");
  // With the counter at 1, the very next copy is number 2 and fails: for a single file that is its
  // only copy.
  copies = 1;
  auto single = move_clip_files((from / "single.mp4").string(), kId, to, ops);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error(),
            "couldn't copy the clip to the new location: No space left on device (0x80070070)");
  EXPECT_FALSE(fs::exists(to / "single.mp4"));

  // Goes to the same destination as the failed attempt, so it would be refused as occupied if any
  // part of that copy had stayed.
  auto retried = move_clip_files(manifest.string(), kId, to, across_volumes());
  ASSERT_TRUE(retried) << retried.error();
  expect_bundle_moved(retried->local_path);
}

// Once the copy is complete it is the clip: a source that is only partly
// removed must not keep the clip pointing at what is left of it.
TEST_F(ClipMoveTest, AFailedSourceRemovalAfterACompleteCopyAnswersTheNewPlace) {
  const auto manifest = make_bundle();
  MoveFileOps ops = across_volumes();
  // Deletes the manifest and then reports failure, leaving a source that is no longer a whole
  // clip. Other paths still reach the real removal.
  ops.remove_all = [&](const fs::path& p) {
    if (p == from / kId) {
      fs::remove(p / "clip.torvexclip.json");  // part of the tree went first
      return errno_code(EACCES);
    }
    return system_move_ops().remove_all(p);
  };
  // Must exist before the move so that the warning logged during it is caught.
  log::Capture capture;
  auto moved = move_clip_files(manifest.string(), kId, to, ops);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->local_path, (to / kId / "clip.torvexclip.json").string());
  EXPECT_EQ(capture.field("couldn't remove the original folder after copying", "error"),
            "Permission denied (0x80070005)");
  // The move's result says so too, not only the log.
  EXPECT_EQ(moved->leftover,
            "couldn't remove the original folder after copying: Permission "
            "denied (0x80070005)");
  EXPECT_EQ(read_file(to / kId / "seg-0.mp4"), "zero");

  // A single file's removal is all or nothing: the original stays whole, so
  // the copy goes and the text says so.
  write_file(from / "single.mp4", "x");
  // Only the original refuses to go; removal of any other path, such as the new copy, still works.
  ops.remove_all = [&](const fs::path& p) {
    if (p == from / "single.mp4") return errno_code(EACCES);
    return system_move_ops().remove_all(p);
  };
  auto single = move_clip_files((from / "single.mp4").string(), kId, to, ops);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error(),
            "couldn't remove the original file after copying: Permission denied (0x80070005)");
  // Exactly one whole file remains, at the old place, so the clip's recorded path stays right and
  // the destination is free for another try.
  EXPECT_FALSE(fs::exists(to / "single.mp4"));
  EXPECT_TRUE(fs::exists(from / "single.mp4"));
}

// The source goes only after every copied file, every new folder and the
// destination's entry for the copy have been flushed; a flush that fails
// keeps the source and drops the copy.
TEST_F(ClipMoveTest, TheCopyRoadFlushesTheCopyBeforeRemovingTheSource) {
  const auto manifest = make_bundle();
  write_file(from / "single.mp4", "x");
  // Records flushes and removals in one list, with paths relative to the root, so that their order
  // against each other can be compared.
  std::vector<std::string> trail;
  // Unset for the two moves that must succeed; the cases further down set it to the one path whose
  // flush fails.
  std::optional<fs::path> failing;
  MoveFileOps ops = across_volumes();
  ops.sync = [&](const fs::path& p) {
    trail.push_back("sync " + p.lexically_relative(root()).string());
    if (failing && p == *failing) return errno_code(EIO);
    return system_move_ops().sync(p);
  };
  ops.remove_all = [&](const fs::path& p) {
    trail.push_back("remove " + p.lexically_relative(root()).string());
    return system_move_ops().remove_all(p);
  };
  const std::string bundle = "to/nested/" + std::string(kId);
  auto sorted_syncs = [&](std::vector<std::string> t) {
    // Entries are flushed in listing order; the folder after its entries.
    std::sort(t.begin(), t.end() - 3);
    return t;
  };

  ASSERT_TRUE(move_clip_files(manifest.string(), kId, to, ops));
  EXPECT_EQ(sorted_syncs(trail),
            (std::vector<std::string>{"sync " + bundle + "/clip.torvexclip.json",
                                      "sync " + bundle + "/link", "sync " + bundle + "/seg-0.mp4",
                                      "sync " + bundle + "/seg-1.mp4", "sync " + bundle,
                                      "sync to/nested", "remove from/" + std::string(kId)}));
  trail.clear();
  ASSERT_TRUE(move_clip_files((from / "single.mp4").string(), kId, to, ops));
  // One file gives a single possible order, so the trail is compared unsorted: the file, the
  // folder that holds its entry, then the removal.
  EXPECT_EQ(trail, (std::vector<std::string>{"sync to/nested/single.mp4", "sync to/nested",
                                             "remove from/single.mp4"}));

  struct Case {
    std::string what;
    fs::path fails;
    std::string text;
  };
  // The failures strike at different depths: a file inside the bundle, the destination folder
  // after the whole bundle is flushed, and a lone file. Only the lone file's error carries a
  // leading explanation.
  const Case cases[] = {
      {"a segment", to / "back" / kId / "seg-1.mp4", "Input/output error (0x8007045D)"},
      {"the destination", to / "back", "Input/output error (0x8007045D)"},
      {"a single file", to / "back" / "single.mp4",
       "couldn't copy the clip to the new location: Input/output error (0x8007045D)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    failing = c.fails;
    const bool single = c.what == "a single file";
    // The moves above have put both clips under `to`, so that is the source now. Each failure must
    // leave it whole, which lets the two bundle cases share one source.
    const fs::path source = single ? to / "single.mp4" : to / kId;
    const std::string local = single ? source.string() : (source / "clip.torvexclip.json").string();
    auto failed = move_clip_files(local, kId, to / "back", ops);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.text);
    EXPECT_TRUE(fs::exists(local));
    EXPECT_FALSE(fs::exists(to / "back" / source.filename()));
  }
}

TEST_F(ClipMoveTest, TheCommandRecordsTheNewPathOrAnswersTheUsersTexts) {
  const fs::path dest = root() / "dest";
  fs::create_directories(dest);
  // The command takes a location id and not a path, so the destination has to be in the registry
  // first.
  ASSERT_TRUE(save_storage_registry({{{"loc-1", dest.string(), "dest"}}, ""}));
  write_file(from / "a.mp4", "a");
  add_clip("a", (from / "a.mp4").string());
  add_clip("cloud", std::nullopt);

  struct Case {
    std::string clip;
    std::string location;
    std::string text;
  };
  // One case for each lookup that can fail before any file is touched: the location, the clip, and
  // the clip's local path.
  const Case cases[] = {
      {"a", "loc-9", "That location no longer exists."},
      {"nope", "loc-1", "clip not found: nope"},
      {"cloud", "loc-1", "This clip has no local file to move."},
  };
  for (const auto& c : cases) {
    auto r = move_clip_to_location(library, c.clip, c.location);
    ASSERT_FALSE(r) << c.clip;
    EXPECT_EQ(r.error(), c.text);
  }

  // Sets the clock to a known time, so the stamp in the answer shows when the record was written.
  advance_clock("2026-06-01T10:00:00Z");
  auto moved = move_clip_to_location(library, "a", "loc-1");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->local_path, (dest / "a.mp4").string());
  EXPECT_EQ(moved->updated_at, "2026-06-01T10:00:00Z");
  // Reads the clip back from the catalog: the new path must be stored, not just returned.
  EXPECT_EQ((*library.library->get("a"))->local_path, (dest / "a.mp4").string());

  // Into the folder it is already in: nothing moves, the time is stamped.
  advance_clock("2026-06-02T10:00:00Z");
  auto again = move_clip_to_location(library, "a", "loc-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->local_path, (dest / "a.mp4").string());
  EXPECT_EQ(again->updated_at, "2026-06-02T10:00:00Z");
}

}  // namespace
}  // namespace torvex::commands::storage
