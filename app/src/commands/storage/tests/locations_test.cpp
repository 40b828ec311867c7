// The four location commands over a real registry file and catalog: the
// texts of every refusal, what an addition stores, the tally of clips per
// location, and removal and activation with the recorder's override.

#include "app/src/commands/storage/locations.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/statvfs.h>

#include <limits>

#include "app/src/commands/storage/registry.h"
#include "app/src/commands/storage/tests/storage_fixture.h"
#include "core/src/json/codec.h"
#include "tests/support/regex.h"

namespace torvex::commands::storage {
namespace {

namespace fs = std::filesystem;

class LocationsTest : public testing::StorageTest {
 protected:
  // Adds a location that is expected to be accepted and answers its id, relying on a new location
  // being last in the list. EXPECT is used since ASSERT can't return from a function with a
  // result; on failure the id is empty and the list is not read.
  std::string add_ok(const std::string& path) {
    auto list = register_storage_location(library, path);
    EXPECT_TRUE(list) << (list ? "" : list.error());
    return list ? list->back().id : std::string();
  }
};

TEST_F(LocationsTest, WithoutARegistryOnlyTheDefaultLocationIsListed) {
  auto list = build_storage_location_list(library);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& only = list->front();
  EXPECT_EQ(only.id, "default");
  EXPECT_EQ(only.label, "App data folder");
  EXPECT_EQ(only.path, default_dir().string());
  EXPECT_TRUE(only.is_default && only.is_active && only.available);

  // The default folder is not made yet: its volume is measured at the
  // nearest folder that exists.
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(root().c_str(), &vfs), 0);
  // f_blocks counts units of f_frsize bytes: 1,000 blocks of 4,096 bytes are 4,096,000. The count
  // is widened to 64 bits before multiplying.
  EXPECT_EQ(only.total_bytes, std::uint64_t{vfs.f_blocks} * vfs.f_frsize);
  ASSERT_TRUE(only.free_bytes);
  // Free space can change between two measurements, so it is only held against the total and not
  // against an exact number.
  EXPECT_LE(*only.free_bytes, *only.total_bytes);
  // Listing is a pure read: it doesn't write a registry file for the default location.
  EXPECT_FALSE(fs::exists(registry_file()));
}

TEST_F(LocationsTest, RefusesWhatCannotBeAddedWithTheUsersTexts) {
  write_file(root() / "regular-file", "x");
  // The one added location that the duplicate cases below collide with.
  add_ok((root() / "Games Clips").string());
  struct Case {
    std::string path;
    std::string text;
    bool fold = false;  // names fold letter case, as on NTFS
  };
  // The blank case includes U+3000, the ideographic space, so trimming has to cover more than
  // ASCII. The duplicate cases vary trailing slashes, a leading space and, with folding on, letter
  // case.
  const Case cases[] = {
      {"", "Pick a folder to add."},
      {" \t\u3000 ", "Pick a folder to add."},
      {(root() / "regular-file" / "x").string(), "That folder can't be created or written to."},
      // An existing file cannot be made a folder either.
      {(root() / "regular-file").string(), "That folder can't be created or written to."},
      {default_dir().string(), "That's already the default location."},
      {default_dir().string() + "//", "That's already the default location."},
      {(root() / "Games Clips//").string(), "That folder is already a storage location."},
      {(root() / "games clips/").string(), "That folder is already a storage location.", true},
      {" " + (root() / "GAMES CLIPS").string(), "That folder is already a storage location.", true},
  };
  const std::string registry_before = read_file(registry_file());
  for (const auto& c : cases) {
    // Set for each case, on or off, so that one case's folding doesn't carry over to the next.
    platform::sim::fs::set_names_fold_case(c.fold);
    auto list = register_storage_location(library, c.path);
    ASSERT_FALSE(list) << c.path;
    EXPECT_EQ(list.error(), c.text) << c.path;
  }
  // Compared byte for byte: a refusal must not even rewrite the registry.
  EXPECT_EQ(read_file(registry_file()), registry_before);

  // Where names are compared exactly, another spelling is another folder.
  platform::sim::fs::set_names_fold_case(false);
  auto other = register_storage_location(library, (root() / "GAMES CLIPS").string());
  ASSERT_TRUE(other) << other.error();
  // Three entries: the default, "Games Clips" and "GAMES CLIPS".
  EXPECT_EQ(other->size(), 3u);
}

// A folder that exists but cannot hold a clip must be refused when it is
// added, not found out at the first lost clip.
TEST_F(LocationsTest, AFolderThatCannotTakeAFileIsRefused) {
  using platform::sim::fs::Point;
  struct Case {
    std::string what;
    std::string path;
    std::optional<Point> fails;
  };
  const fs::path fresh = root() / "fresh";
  // The first case needs no injected fault, since /proc itself takes no new files. The others
  // break one step each of trying out the folder: opening a file, writing it, flushing it.
  const Case cases[] = {
      {"a process folder", "/proc/1", std::nullopt},
      {"no file can be made", fresh.string(), Point::Open},
      {"the write fails", fresh.string(), Point::Write},
      {"the flush fails", fresh.string(), Point::Flush},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fails) platform::sim::fs::fail_at(*c.fails, ENOSPC);
    auto list = register_storage_location(library, c.path);
    // The fault is lifted before the checks, so it can't disturb the registry read below or
    // outlive a failed ASSERT.
    platform::sim::fs::reset();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "That folder can't be created or written to.");
    EXPECT_TRUE(load_storage_registry().locations.empty());
    if (c.fails) {
      // is_empty throws for a missing folder, so this also shows that the refused folder was made
      // and stays.
      EXPECT_TRUE(fs::is_empty(fresh)) << "the probe file went";
    }
  }
  // The same folder is accepted once the fault is gone: an earlier refusal leaves nothing behind
  // that blocks it.
  auto added = register_storage_location(library, fresh.string());
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(fs::is_empty(fresh));
}

TEST_F(LocationsTest, AnAdditionStoresTheTrimmedPathALabelAndAFreshIdButKeepsTheActiveOne) {
  const fs::path folder = root() / "t" / "Games Clips";
  // The outer spaces are trimmed while the one inside "Games Clips" stays. The parent "t" doesn't
  // exist yet and is made along with the folder.
  auto list = register_storage_location(library, " " + folder.string() + " ");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  const auto& added = (*list)[1];
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(added.path, folder.string());
  EXPECT_EQ(added.label, "Games Clips");
  // The id is "loc-" followed by a lower-case version 7 UUID: the 7 is the version digit, and one
  // of 8, 9, a or b marks the variant.
  EXPECT_TRUE(::torvex::test_support::regex_match(
      added.id,
      std::string("^loc-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << added.id;
  EXPECT_FALSE(added.is_active);
  EXPECT_TRUE((*list)[0].is_active);
  EXPECT_EQ(load_storage_registry().active_id, "");
}

// No fixture is needed, as the label is worked out from the text alone. Both kinds of slash
// separate components, trailing ones are ignored, and a bare root such as "E:\" has no last
// component and is its own label.
TEST(LocationLabel, IsTheLastComponentOrTheWholeText) {
  struct Case {
    std::string_view text;
    std::string_view label;
  };
  const Case cases[] = {
      {"D:\\Games\\Clips", "Clips"},
      {"/tmp/t/Games Clips", "Games Clips"},
      {"/tmp/t/clips//", "clips"},
      {"E:\\", "E:\\"},
      {"/", "/"},
      {"relative", "relative"},
  };
  for (const auto& c : cases) EXPECT_EQ(location_label(c.text), c.label) << c.text;
}

TEST_F(LocationsTest, EachClipCountsUnderTheDeepestLocationThatHoldsIt) {
  const fs::path clips = root() / "Clips";
  const std::string outer = add_ok(clips.string());
  // "Sub" lies inside "Clips", so its clips fit two locations. "ClipsOld" is a sibling that merely
  // begins with the same letters and must not be taken for part of "Clips".
  const std::string inner = add_ok((clips / "Sub").string());
  const std::string old = add_ok((root() / "ClipsOld").string());

  add_clip("a", (clips / "a.mp4").string(), 5);
  add_clip("b", (clips / "Sub" / "b.mp4").string(), 7);
  // By path key, on a file system that folds letter case as NTFS does.
  platform::sim::fs::set_names_fold_case(true);
  add_clip("c", (root() / "clips" / "SUB" / "c.mp4").string(), 1);
  add_clip("d", (root() / "ClipsOld" / "d.mp4").string(), 3);
  // The catalog holds sizes up to the int64 maximum; three of them overflow
  // the sum.
  const auto huge = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Three are needed: twice the int64 maximum is 2^64 - 2 and still fits in 64 unsigned bits, and
  // the third goes over. The sum must then stay at the maximum and not wrap round.
  for (const char* id : {"e1", "e2", "e3"}) {
    add_clip(id, (default_dir() / (std::string(id) + ".mp4")).string(), huge);
  }
  add_clip("g", std::nullopt, 100);                             // cloud only
  add_clip("h", (root() / "elsewhere" / "h.mp4").string(), 9);  // counted nowhere
  auto share = add_clip("s", (clips / "s.mp4").string(), 100);
  // The "shares/" prefix keeps the clip out of the tally, although its file lies in "Clips".
  share.remote_key = "shares/s.mp4";
  ASSERT_TRUE(library.library->upsert(share));

  auto list = build_storage_location_list(library);
  ASSERT_TRUE(list);
  struct Want {
    std::string id;
    std::uint32_t count;
    std::uint64_t used;
  };
  // The default comes first, then the locations in the order they were added. "Sub" holds b and c,
  // 7 + 1 = 8 bytes; "Clips" keeps only a with 5, neither the nested clips nor the share's 100.
  const Want wants[] = {{"default", 3, std::numeric_limits<std::uint64_t>::max()},
                        {outer, 1, 5},
                        {inner, 2, 8},
                        {old, 1, 3}};
  ASSERT_EQ(list->size(), std::size(wants));
  for (std::size_t i = 0; i < list->size(); ++i) {
    EXPECT_EQ((*list)[i].id, wants[i].id);
    EXPECT_EQ((*list)[i].clip_count, wants[i].count) << wants[i].id;
    EXPECT_EQ((*list)[i].used_bytes, wants[i].used) << wants[i].id;
  }
}

TEST_F(LocationsTest, AnOfflineLocationIsListedUnavailableWithItsClips) {
  // Written straight to the registry, because adding the location through the command would create
  // its folder and so bring it online.
  ASSERT_TRUE(save_storage_registry({{{"loc-off", "unplugged/clips", "USB"}}, "loc-off"}));
  add_clip("a", "unplugged/clips/a.mp4", 4);
  auto list = build_storage_location_list(library);
  ASSERT_TRUE(list);
  const auto& off = (*list)[1];
  EXPECT_FALSE(off.available);
  EXPECT_EQ(off.free_bytes, std::nullopt);
  EXPECT_EQ(off.total_bytes, std::nullopt);
  EXPECT_EQ(off.clip_count, 1u);
  EXPECT_TRUE(off.is_active);
  // Pins the JSON the caller receives, key names and order included: sizes that can't be measured
  // are written as null, not left out.
  EXPECT_EQ(json::to_text(off).value(),
            R"({"id":"loc-off","path":"unplugged/clips","label":"USB","isActive":true,)"
            R"("isDefault":false,"available":false,"clipCount":1,"usedBytes":4,)"
            R"("freeBytes":null,"totalBytes":null})");

  // Activation is refused even though the registry already names this location as the active one.
  auto refused = set_active_storage_location(library, "loc-off");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That location is offline right now.");
}

TEST_F(LocationsTest, ActivationAndRemovalMoveTheRecordersOverride) {
  const fs::path games = root() / "games";
  const std::string id = add_ok(games.string());
  const std::string other = add_ok((root() / "other").string());

  auto active = set_active_storage_location(library, id);
  ASSERT_TRUE(active);
  EXPECT_TRUE((*active)[1].is_active);
  // The recorder's folder changes together with the registry, so new clips go to the active
  // location.
  EXPECT_EQ(adapters::recording::active_clips_dir(), games);

  // Removing an inactive location leaves the active one alone.
  ASSERT_TRUE(unregister_storage_location(library, other));
  EXPECT_EQ(load_storage_registry().active_id, id);
  EXPECT_EQ(adapters::recording::active_clips_dir(), games);

  auto removed = unregister_storage_location(library, id);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_TRUE(removed->front().is_active);
  // Removing the active location falls back to the default, in the registry and in the recorder
  // alike.
  EXPECT_EQ(load_storage_registry().active_id, "default");
  EXPECT_EQ(adapters::recording::active_clips_dir(), default_dir());
  EXPECT_TRUE(fs::is_directory(games)) << "removing a location touches no file";

  struct Case {
    bool remove;
    std::string id;
    std::string text;
  };
  // By now `id` has been removed, so both commands meet an unknown id, while the default is known
  // but can't be removed.
  const Case cases[] = {
      {true, "default", "The default location can't be removed."},
      {true, id, "That location no longer exists."},
      {false, id, "That location no longer exists."},
  };
  for (const auto& c : cases) {
    auto r = c.remove ? unregister_storage_location(library, c.id)
                      : set_active_storage_location(library, c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  // "default" can be activated although no added location is left in the registry.
  EXPECT_TRUE(set_active_storage_location(library, "default"));
}

}  // namespace
}  // namespace torvex::commands::storage
