// Removing a clip's local or cloud copy and restoring the library from the
// cloud, against the stand-in service on loopback with a real SQLite catalog.

#include <fstream>

#include <fmt/format.h>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/auth/tests/auth_fixture.h"
#include "app/src/commands/cloud/clip_addresses.h"
#include "app/src/commands/cloud/clip_copies.h"
#include "app/src/commands/cloud/library_restore.h"
#include "app/src/commands/cloud/tests/cloud_answers.h"
#include "app/src/commands/library/remote_clip.h"
#include "tests/support/temp_home.h"

namespace torvex::commands::cloud {
namespace {

namespace fs = std::filesystem;
using records::CloudState;
using records::LibraryClip;
using testing::json_answer;

constexpr std::string_view kCopyClip = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f5c01";
constexpr std::string_view kCopyRemote = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f5cff";

// Two digits keep the id at UUID length, so n runs from 0 to 99: 1 ends in 5d01 and 50 in 5d50.
// The two constants above end in 5c01 and 5cff and cannot collide with these.
std::string cloud_id(int n) { return fmt::format("0190a1b2-0000-7e5f-8a9b-0c1d2e3f5d{:02d}", n); }

// One cloud clip as the service lists it; `more` holds the keys that vary.
std::string listed(
    int n, std::string_view backend, std::string_view key,
    std::string_view more = R"("thumb_key":"thumbs/t.jpg","game":"G","width":1280)") {
  // The extra keys are replaced as a whole, not merged: an entry that passes its own has no game,
  // thumb_key or width unless it names them.
  return testing::listed_clip(cloud_id(n), backend, key, fmt::format("Cloud {}", n), 300 + n, more);
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets its own temporary home and SQLite catalog beside the auth state and loopback
// service of the base fixture. The catalog is declared after the home, so it is released before
// the folder that holds its file.
class ClipCopies : public auth::testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    library = *adapters::library::SqliteClipLibrary::open(home.root() / "library.db");
  }

  // Fills the cloud, share and local fields and writes the files, so a test can tell a cleared
  // field from one never set. The catalog's own version of the record is returned for exact
  // comparison later. Calling it again with the same id puts the record and files back.
  LibraryClip add_clip(CloudState state, std::optional<std::string> remote,
                       std::string_view id = kCopyClip) {
    LibraryClip clip;
    clip.id = std::string(id);
    clip.title = "A clip";
    clip.created_at = json::TimeTuple::from_unix_millis(1'700'000'000'000);
    clip.cloud_state = state;
    clip.remote_clip_id = std::move(remote);
    clip.remote_key = "library/u/c.mp4";
    clip.thumb_url = "thumbs/c.jpg";
    clip.share_url = "https://w.example/c/T";
    clip.share_expires_at = json::TimeTuple::from_unix_millis(1'900'000'000'000);
    clip.local_path = (home.root() / "clips" / (std::string(id) + ".mp4")).string();
    clip.thumb_path = (home.root() / "clips" / "thumbs" / (std::string(id) + ".jpg")).string();
    write_file(*clip.local_path, "video");
    write_file(*clip.thumb_path, "jpeg");
    // No field of the record names this small thumbnail, so removing the copy by its stored paths
    // leaves it.
    write_file(home.root() / "clips" / "thumbs" / (std::string(id) + "-sm.jpg"), "small");
    return *library->upsert(clip);
  }

  // Only for ids known to be stored: the outer result and the optional inside it are both taken
  // without a check.
  LibraryClip stored(std::string_view id = kCopyClip) { return **library->get(id); }

  std::expected<LibraryClip, std::string> delete_remote() {
    return testing::answer_of<LibraryClip>(
        [&](auto done) { delete_remote_clip(*auth, *library, kCopyClip, std::move(done)); });
  }
  std::expected<std::vector<LibraryClip>, std::string> restore() {
    return testing::answer_of<std::vector<LibraryClip>>(
        [&](auto done) { restore_cloud_library(*auth, *library, std::move(done)); });
  }

  std::vector<std::string> trail() const { return testing::request_trail(server); }

  test_support::ScopedTempHome home{"torvex-clip-copies", false};
  std::shared_ptr<adapters::library::SqliteClipLibrary> library;
};

// Runs through refusals, a normal removal, a clip file that cannot go and a thumbnail that cannot
// go. The last two end differently: a stuck clip file stops everything, a stuck thumbnail is only
// logged.
TEST_F(ClipCopies, RemovingTheLocalCopyKeepsTheOnlyReachableOneAndClearsThePaths) {
  // None and Uploading come with a remote id, so only the state can cause their refusal. The two
  // Synced rows have the right state, so only the absent or empty id can cause theirs.
  struct Refused {
    CloudState state;
    std::optional<std::string> remote;
  };
  // Unsynced, or synced without a remote id that could fetch it back.
  for (const auto& c :
       {Refused{CloudState::None, std::string(kCopyRemote)},
        Refused{CloudState::Uploading, std::string(kCopyRemote)},
        Refused{CloudState::Synced, std::nullopt}, Refused{CloudState::Synced, std::string()}}) {
    const LibraryClip before = add_clip(c.state, c.remote);
    auto r = remove_local_copy(*library, kCopyClip);
    ASSERT_FALSE(r) << c.remote.value_or("<none>");
    EXPECT_EQ(r.error(), kOnlyCopyText);
    EXPECT_TRUE(fs::exists(*before.local_path));
    EXPECT_EQ(stored(), before);
  }

  const LibraryClip synced = add_clip(CloudState::Synced, std::string(kCopyRemote));
  auto removed = remove_local_copy(*library, kCopyClip);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(*synced.local_path));
  EXPECT_FALSE(fs::exists(*synced.thumb_path));
  EXPECT_TRUE(fs::exists(home.root() / "clips" / "thumbs" / (std::string(kCopyClip) + "-sm.jpg")));
  LibraryClip expected = synced;
  expected.local_path.reset();
  expected.thumb_path.reset();
  // The time of the update cannot be predicted, so it is taken from the answer; the other fields
  // must match exactly.
  expected.updated_at = removed->updated_at;
  EXPECT_EQ(*removed, expected);
  EXPECT_EQ(stored(), expected);
  // Nothing left to remove: it still answers, and the record stays.
  EXPECT_TRUE(remove_local_copy(*library, kCopyClip));

  // A clip path that names a folder: nothing changes.
  LibraryClip folder = add_clip(CloudState::Synced, std::string(kCopyRemote));
  // A folder in place of the clip file makes its removal fail. That the thumbnail is still there
  // afterwards shows that the clip file is tried first and nothing else is touched once it fails.
  fs::remove(*folder.local_path);
  fs::create_directories(*folder.local_path);
  auto failed = remove_local_copy(*library, kCopyClip);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("failed to remove local synced clip file: "))
      << failed.error();
  EXPECT_TRUE(fs::exists(*folder.thumb_path));
  EXPECT_EQ(stored(), folder);

  // A thumbnail that cannot go: one warning, and the copy is still removed.
  fs::remove(*folder.local_path);
  write_file(*folder.local_path, "video");
  fs::remove(*folder.thumb_path);
  fs::create_directories(*folder.thumb_path);
  auto warned = remove_local_copy(*library, kCopyClip);
  ASSERT_TRUE(warned) << warned.error();
  // The path is cleared although the folder in the thumbnail's place could not be removed.
  EXPECT_EQ(warned->thumb_path, std::nullopt);
  EXPECT_EQ(logs.find("failed to remove local thumbnail while clearing local clip copy").size(),
            1u);

  auto unknown = remove_local_copy(*library, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "clip not found: nope");
}

// For a bundle, local_path names the manifest inside a folder called after the clip id, so
// removing that one file would leave the segments behind. The Uploading round comes first and must
// keep the files; the Synced round writes them again and expects the folder gone.
TEST_F(ClipCopies, RemovingTheLocalCopyOfABundleRemovesItsWholeFolder) {
  const fs::path bundle = home.root() / "clips" / std::string(kCopyClip);
  for (const auto state : {CloudState::Uploading, CloudState::Synced}) {
    LibraryClip clip = add_clip(state, std::string(kCopyRemote));
    // The plain MP4 from add_clip is taken away, and the record is stored again below with the
    // manifest's path.
    fs::remove(*clip.local_path);
    clip.local_path = (bundle / "clip.torvexclip.json").string();
    write_file(*clip.local_path, R"({"segments":[]})");
    write_file(bundle / "seg-0.h264", "segment");
    write_file(bundle / "seg-1.h264", "segment");
    ASSERT_TRUE(library->upsert(clip));

    auto removed = remove_local_copy(*library, kCopyClip);
    if (state != CloudState::Synced) {
      // Not confirmed in the cloud: every segment stays.
      ASSERT_FALSE(removed);
      EXPECT_TRUE(fs::exists(bundle / "seg-0.h264"));
      continue;
    }
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_TRUE(fs::exists(home.root() / "clips")) << "only the bundle's own folder goes";
    EXPECT_EQ(stored().local_path, std::nullopt);
  }
}

// Runs the delete against a table of service answers. A 404 or a failed GET /v1/me still counts as
// success, while a 500 or a 200 without a clip leaves the record as it was.
TEST_F(ClipCopies, DeletingTheRemoteCopyClearsTheCloudFieldsAndAForgottenCopyCountsAsGone) {
  // Signed out, or nothing to name: no request.
  add_clip(CloudState::Synced, std::string(kCopyRemote));
  EXPECT_EQ(delete_remote().error(), "You're not signed in.");
  sign_in();
  for (const auto& remote : {std::optional<std::string>(), std::optional<std::string>("")}) {
    add_clip(CloudState::Synced, remote);
    EXPECT_EQ(delete_remote().error(), kNotBackedUpText);
  }
  // Covers the signed-out call and both calls without a usable remote id: they were refused before
  // a request went out.
  EXPECT_TRUE(server.requests().empty());

  struct Case {
    std::string name;
    std::optional<fakes::Answer> answer;  // none: the model's own route
    bool me_fails = false;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"the service's delete", std::nullopt, false, std::nullopt},
      {"already gone", json_answer(404, R"({"error":"clip not found"})"), false, std::nullopt},
      {"no user refresh", std::nullopt, true, std::nullopt},
      {"server error", json_answer(500, R"({"error":"boom"})"), false,
       "Torvexd's servers hit a problem. Try again in a moment."},
      {"no clip in the answer", json_answer(200, R"({"cloud_clip_count":0,"cloud_bytes_used":0})"),
       false, "unexpected response from server: "},
  };
  for (const auto& c : cases) {
    server.reset();
    cloud.clear_listed_cloud_clips();
    // Gives the service's own DELETE route a clip to remove in the cases that script no answer for
    // it.
    cloud.list_cloud_clip(listed(1, "b2", "library/u/1.mp4"));
    // The listed clip stands for this one's cloud copy.
    const LibraryClip before = add_clip(CloudState::Synced, cloud_id(1));
    if (c.answer)
      server.script(fakes::Rule{"DELETE", "/v1/clips/" + cloud_id(1), {*c.answer}, false});
    if (c.me_fails) {
      server.script(fakes::Rule{"GET", "/v1/me", {json_answer(503, "{}")}, false});
    }
    auto r = delete_remote();
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with(*c.error)) << c.name << ": " << r.error();
      EXPECT_EQ(stored(), before) << c.name;
      // After a failed delete the user is not refreshed, so the DELETE stands alone in the trail.
      EXPECT_EQ(trail(), std::vector<std::string>{"DELETE /v1/clips/" + cloud_id(1)}) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(trail(), (std::vector<std::string>{"DELETE /v1/clips/" + cloud_id(1), "GET /v1/me"}))
        << c.name;
    // The share link, its expiry and the local paths stay; the cloud state, remote id, key and
    // thumbnail address are what the delete clears.
    LibraryClip expected = before;
    expected.cloud_state = CloudState::None;
    expected.remote_clip_id.reset();
    expected.remote_key.reset();
    expected.thumb_url.reset();
    expected.updated_at = r->updated_at;
    EXPECT_EQ(*r, expected) << c.name;
    EXPECT_EQ(stored(), expected) << c.name;
    EXPECT_TRUE(fs::exists(*before.local_path)) << c.name;
  }

  // The trim's seam sends the same DELETE.
  server.reset();
  add_clip(CloudState::Synced, cloud_id(2));
  cloud.list_cloud_clip(listed(2, "b2", "library/u/2.mp4"));
  commands::library::LibraryState state{library};
  auto seam =
      commands::library::make_remote_clip_deleter()->delete_remote_clip(*auth, state, kCopyClip);
  ASSERT_TRUE(seam) << seam.error();
  EXPECT_EQ(seam->remote_clip_id, std::nullopt);
  EXPECT_EQ(trail().front(), "DELETE /v1/clips/" + cloud_id(2));
}

TEST_F(ClipCopies, RestoreBringsBackLibraryClipsOnceAndDropsShareRows) {
  // The catalog: a clip still on this computer with its cloud copy, share
  // rows (and two that only look like one), and a local record whose own id
  // is a cloud clip's remote id.
  LibraryClip kept = add_clip(CloudState::Synced, cloud_id(5), cloud_id(50));
  LibraryClip local_id = add_clip(CloudState::None, std::nullopt, cloud_id(6));
  // The star and the tag exist only in the local record; a restore that overwrote it with the
  // cloud entry would lose them.
  local_id.starred = true;
  local_id.tags = {"mine"};
  local_id = *library->upsert(local_id);
  // Only the exact lower-case prefix "shares/" marks a share row, so "Shares/x" and "shares" must
  // survive the restore.
  for (std::string_view key : {"shares/x", "Shares/x", "shares"}) {
    LibraryClip row = add_clip(CloudState::Synced, std::nullopt,
                               key == "shares/x"   ? "row-a"
                               : key == "Shares/x" ? "row-b"
                                                   : "row-c");
    row.remote_key = std::string(key);
    library->upsert(row);
  }

  // Each entry tests a rule: 1 is restored, 2 has backend r2 and 3 a "shares/" key, so both are
  // skipped, 5 is already linked from record 50, 6 equals a local id, 4 comes twice, and 7 has a
  // negative width and a null thumbnail.
  for (const auto& entry :
       {listed(1, "b2", "library/a"), listed(2, "r2", "library/b"), listed(3, "b2", "shares/c"),
        listed(5, "b2", "library/"), listed(6, "b2", "library/own"), listed(4, "b2", "library/d"),
        listed(4, "b2", "library/d2"),
        listed(7, "b2", "library/e", R"("width":-5,"thumb_key":null)")}) {
    cloud.list_cloud_clip(entry);
  }
  // Signed out: nothing asked, nothing changed.
  const auto before = *library->list();
  EXPECT_EQ(restore().error(), "You're not signed in.");
  EXPECT_EQ(*library->list(), before);
  EXPECT_TRUE(server.requests().empty());

  sign_in();
  auto first = restore();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(trail(), std::vector<std::string>{"GET /v1/me/clips"});
  EXPECT_FALSE(library->get("row-a")->has_value());
  EXPECT_TRUE(library->get("row-b")->has_value());
  EXPECT_TRUE(library->get("row-c")->has_value());
  EXPECT_EQ(stored(cloud_id(6)), local_id);  // the local record stays whole
  // This stays the one record for remote clip 5; the loop further down checks that no second one
  // appeared under cloud_id(5).
  EXPECT_EQ(stored(cloud_id(50)), kept);

  LibraryClip a = stored(cloud_id(1));
  EXPECT_EQ(a.remote_clip_id, cloud_id(1));
  EXPECT_EQ(a.codec, "h264");
  EXPECT_EQ(a.container, "mp4");
  EXPECT_EQ(a.local_path, std::nullopt);
  EXPECT_EQ(a.cloud_state, CloudState::Synced);
  EXPECT_EQ(a.thumb_url, "thumbs/t.jpg");
  EXPECT_EQ(a.remote_key, "library/a");
  EXPECT_EQ(stored(cloud_id(4)).remote_key, "library/d2");  // listed twice: the second wins
  LibraryClip e = stored(cloud_id(7));
  // The listed width of -5 is stored as 0. This entry replaced the default keys, so it has no game
  // and its source_name is empty.
  EXPECT_EQ(e.width, 0u);
  EXPECT_EQ(e.source_name, "");
  EXPECT_EQ(e.thumb_url, std::nullopt);
  for (int skipped : {2, 3, 5}) EXPECT_FALSE(library->get(cloud_id(skipped))->has_value());

  // The answer: the catalog newest first, without share rows.
  std::vector<std::string> ids;
  for (const auto& clip : *first) ids.push_back(clip.id);
  auto all = *library->list();
  std::vector<std::string> expected_ids;
  for (const auto& clip : all) {
    if (clip.id != "row-a") expected_ids.push_back(clip.id);
  }
  EXPECT_EQ(ids, expected_ids);
  EXPECT_EQ(ids.front(), cloud_id(7));
  EXPECT_EQ(logs.find("removing non-library cloud artifact from local catalog").size(), 1u);

  // Again: nothing changes.
  auto second = restore();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  // Whole records are compared, update times included, so a second restore must leave unchanged
  // clips exactly as they are.
  EXPECT_EQ(*library->list(), all);
}

// The share row and the valid first entry reveal a partial restore: working entry by entry would
// delete row-a or add clip 1 before reaching the bad part. The unchanged catalog shows that the
// whole body is checked first.
TEST_F(ClipCopies, OneBadEntryFailsTheWholeListAndLeavesTheCatalog) {
  sign_in();
  LibraryClip row = add_clip(CloudState::Synced, std::nullopt, "row-a");
  row.remote_key = "shares/x";
  library->upsert(row);
  const std::string good = listed(1, "b2", "library/a");
  // In turn: a fractional width, a width of 2147483648, which is one above the largest signed
  // 32-bit value, the backend s3, which is an error where r2 is merely skipped, and text after the
  // closing bracket.
  const std::vector<std::string> bodies = {
      "[" + good + "," + listed(2, "b2", "library/b", R"("width":1280.5)") + "]",
      "[" + good + "," + listed(2, "b2", "library/b", R"("width":2147483648)") + "]",
      "[" + good + "," + listed(2, "s3", "library/b") + "]",
      "[" + good + "] x",
  };
  const auto before = *library->list();
  for (const auto& body : bodies) {
    server.reset();
    server.script(fakes::Rule{"GET", "/v1/me/clips", {json_answer(200, body)}, false});
    auto r = restore();
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().starts_with("unexpected response from server: ")) << r.error();
    EXPECT_EQ(*library->list(), before) << body;
  }
}

// A twin is dropped when its id is the given remote id, it names that same remote clip and it has
// no local file. The later steps break one of these conditions at a time and expect the record to
// stay.
TEST_F(ClipCopies, AnUploadThatFinishesAfterARestoreDropsTheRestoredTwin) {
  // The restore stored the cloud clip while the local one was still
  // uploading; the upload then marks the local clip synced.
  LibraryClip twin = add_clip(CloudState::Synced, cloud_id(1), cloud_id(1));
  // A restored record has no local path, while add_clip always fills one.
  twin.local_path.reset();
  library->upsert(twin);
  add_clip(CloudState::Synced, cloud_id(1));
  drop_restored_twin(*library, kCopyClip, cloud_id(1));
  EXPECT_FALSE(library->get(cloud_id(1))->has_value());
  EXPECT_TRUE(library->get(kCopyClip)->has_value());

  // A record under that id with a file of its own, or another remote id, stays.
  LibraryClip own_file = add_clip(CloudState::Synced, cloud_id(1), cloud_id(1));
  drop_restored_twin(*library, kCopyClip, cloud_id(1));
  EXPECT_EQ(stored(cloud_id(1)), own_file);
  twin.remote_clip_id = cloud_id(2);
  // Replaces the record that had a file with one that has none, so only the different remote id
  // can be what keeps it.
  library->upsert(twin);
  drop_restored_twin(*library, kCopyClip, cloud_id(1));
  EXPECT_TRUE(library->get(cloud_id(1))->has_value());
  // The upload's own record is never its twin.
  drop_restored_twin(*library, kCopyClip, kCopyClip);
  EXPECT_TRUE(library->get(kCopyClip)->has_value());
}

}  // namespace
}  // namespace torvex::commands::cloud
