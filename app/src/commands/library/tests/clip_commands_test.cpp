// The clip commands through the dispatcher, on a real catalog file in a
// temporary home: answers and texts, the files they write and remove, and
// what they log.

#include "app/src/commands/library/clip_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/commands/core.h"
#include "app/src/commands/library/clip_delete.h"
#include "app/src/commands/library/thumbnails.h"
#include "app/src/records/rfc3339.h"
#include "core/src/json/value.h"
#include "platform/credentials/sim.h"
#include "platform/sim/sim.h"

namespace torvex::commands::library {
namespace {

namespace fs = std::filesystem;
using adapters::library::ClipLibrary;
using adapters::library::SqliteClipLibrary;
using records::LibraryClip;

// The parse result is dereferenced unchecked, so pass valid RFC 3339 text.
json::TimeTuple at(std::string_view text) { return *records::parse_rfc3339(text); }

// A clip with no paths, share link or remote key; each test adds the fields it is about. The
// seven-digit fraction in `created_at` shows up again in the expected texts of both time forms.
LibraryClip clip_with(std::string id) {
  LibraryClip c;
  c.id = std::move(id);
  c.title = "Title";
  c.source_name = "Game";
  c.codec = "h264";
  c.container = "mp4";
  c.created_at = at("2026-05-27T16:16:36.7593333Z");
  c.updated_at = at("2026-05-27T16:16:40Z");
  c.tags = {"a", "b"};
  return c;
}

// Answers from a script instead of the cloud service.
class ScriptedShares final : public PublicShareRemover {
 public:
  std::expected<LibraryClip, std::string> remove_public_share(auth::AuthState&,
                                                              LibraryState& library,
                                                              std::string_view id) override {
    // Noted before the outcome is chosen, so a refused attempt counts as well.
    calls.emplace_back(id);
    if (!succeed) return std::unexpected(std::string("service down"));
    // Clears link and expiry in the real catalog, as the interface promises. The dereference
    // requires that the clip exists.
    return *library.library->set_share(id, std::nullopt, std::nullopt);
  }
  bool succeed = true;
  std::vector<std::string> calls;
};

// The real catalog, with chosen operations failing.
class FaultyCatalog final : public ClipLibrary {
 public:
  // Wraps the same catalog object the fixture keeps, so records seeded directly are visible
  // through the wrapper.
  explicit FaultyCatalog(std::shared_ptr<ClipLibrary> inner) : inner_(std::move(inner)) {}
  using R = torvex::library::LibraryResult<LibraryClip>;
  R insert_recording(const records::SavedClip& s) override { return inner_->insert_recording(s); }
  R upsert(const LibraryClip& c) override { return inner_->upsert(c); }
  torvex::library::LibraryResult<std::vector<LibraryClip>> list() override {
    return inner_->list();
  }
  torvex::library::LibraryResult<void> each(const Visit& visit) override {
    return inner_->each(visit);
  }
  torvex::library::LibraryResult<std::optional<LibraryClip>> get(std::string_view id) override {
    return inner_->get(id);
  }
  R update_meta(std::string_view id, const torvex::library::ClipMetaUpdate& u) override {
    return inner_->update_meta(id, u);
  }
  torvex::library::LibraryResult<std::optional<LibraryClip>> remove(std::string_view id) override {
    return inner_->remove(id);
  }
  R set_cloud_state(std::string_view id, records::CloudState s, std::optional<std::string> a,
                    std::optional<std::string> b, std::optional<std::string> c) override {
    return inner_->set_cloud_state(id, s, a, b, c);
  }
  R set_thumb_path(std::string_view id, std::optional<std::string> p) override {
    // Fails before the inner catalog is reached, so the stored record stays as it was. The other
    // overrides forward unchanged.
    if (fail_set_thumb_path) {
      return std::unexpected(torvex::library::LibraryError::backend("disk I/O error"));
    }
    return inner_->set_thumb_path(id, p);
  }
  R set_local_path(std::string_view id, std::optional<std::string> p) override {
    return inner_->set_local_path(id, p);
  }
  R set_share(std::string_view id, std::optional<std::string> u,
              std::optional<json::TimeTuple> e) override {
    return inner_->set_share(id, u, e);
  }
  // Read at each call, so a test can switch the fault on and off midway.
  bool fail_set_thumb_path = false;

 private:
  std::shared_ptr<ClipLibrary> inner_;
};

// Runs commands by name against a real catalog file. Tests seed and inspect through `sqlite_`,
// while commands reach the same catalog through `faulty_`, held in the registered `library_`.
// Replacing `library_->library` therefore redirects the commands without registering anything
// again.
class ClipCommandsTest : public library_testing::TempHome {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the paths below hang off `root()`.
    TempHome::SetUp();
    db_ = root() / "config" / "app.torvexd.desktop" / "library.db";
    // The lambda reads `clock_` each time it is called instead of copying it, so a test can move
    // the time after the catalog is open.
    auto opened = SqliteClipLibrary::open(db_, [this] { return clock_(); });
    ASSERT_TRUE(opened);
    sqlite_ = *opened;
    faulty_ = std::make_shared<FaultyCatalog>(sqlite_);
    library_->library = faulty_;
    states_.manage(library_);
    states_.manage(auth_);
    // This table gets the scripted share remover; the one below takes the defaults, so the same
    // command can run against the real unshare code.
    register_library_commands(table_, shares_);
    register_library_commands(production_table_);
  }

  // Sends one command through the dispatcher and returns its reply. `args` must be valid JSON: a
  // bad text is reported by the expectation, but the payload is dereferenced all the same.
  dispatch::Outcome call(std::string_view name, std::string_view args, bool production = false) {
    // The placeholder stays in place if no reply arrives, so a silent command fails with a telling
    // text.
    dispatch::Outcome out{false, "<no reply>"};
    auto payload = json::parse(args);
    EXPECT_TRUE(payload) << args;
    // The reply writes into the local `out` by reference, which is sound only while this function
    // is still running.
    dispatch::Request req{std::string(name),
                          std::move(*payload),
                          {},
                          dispatch::Reply([&](dispatch::Outcome o) { out = std::move(o); })};
    dispatch::Context ctx{&handle_, &states_};
    // Runs the task on the calling thread, so a spawned command has finished before `out` is
    // returned.
    const dispatch::Spawn inline_spawn = [](std::function<void()> task) { task(); };
    EXPECT_TRUE(dispatch::dispatch_command(production ? production_table_ : table_, ctx,
                                           inline_spawn, std::move(req)));
    return out;
  }

  fs::path thumbs() const { return root() / "data" / "Torvexd" / "clips" / "thumbs"; }
  fs::path project(std::string_view id) const {
    return root() / "config" / "app.torvexd.desktop" / "editor-projects" /
           (std::string(id) + ".json");
  }

  fs::path db_;
  // Declared before `sqlite_`, whose clock calls it through `this`; members are destroyed in
  // reverse order, so it outlives the fixture's own pointer to the catalog.
  std::function<json::TimeTuple()> clock_ = [] { return at("2026-06-01T12:00:00Z"); };
  std::shared_ptr<SqliteClipLibrary> sqlite_;
  std::shared_ptr<FaultyCatalog> faulty_;
  std::shared_ptr<LibraryState> library_ = std::make_shared<LibraryState>();
  std::shared_ptr<auth::AuthState> auth_ = std::make_shared<auth::AuthState>(auth::AuthOptions{});
  std::shared_ptr<ScriptedShares> shares_ = std::make_shared<ScriptedShares>();
  // Must stand before `handle_`, which is built from it.
  platform::shell::ManagedState states_;
  app::AppHandle handle_{states_};
  dispatch::CommandTable table_;
  dispatch::CommandTable production_table_;
};

// The summary line is logged even when there is nothing to list.
TEST_F(ClipCommandsTest, ListOfAnEmptyCatalogLogsBothCountsZero) {
  log::Capture cap;
  auto out = call("list_clips", "{}");
  ASSERT_TRUE(out.ok) << out.body;
  EXPECT_EQ(out.body, "[]");
  EXPECT_EQ(cap.field("listed local clip library", "total_count"), "0");
  EXPECT_EQ(cap.field("listed local clip library", "clip_count"), "0");
}

// The answer written row by row is the text of the record list it replaced:
// built from `list`, shares dropped, each record converted, then written whole.
TEST_F(ClipCommandsTest, ListOfAThousandClipsAnswersTheRecordListsBytes) {
  struct Case {
    const char* name;
    bool mixed_times;  // offsets and fraction lengths: stored order is not time order
  };
  for (const Case& k : {Case{"UTC times", false}, Case{"mixed offsets", true}}) {
    SCOPED_TRACE(k.name);
    // A new catalog for each case, so the clips of the first do not appear in the second.
    auto opened = SqliteClipLibrary::open_in_memory([this] { return clock_(); });
    ASSERT_TRUE(opened);
    auto catalog = *opened;
    // The registered state object stays and only its catalog changes; the fault wrapper is out of
    // play in this test.
    library_->library = catalog;
    for (int i = 0; i < 1000; ++i) {
      LibraryClip c = clip_with(fmt::format("clip-{:04}", i));
      // Quotes, a tab and characters outside ASCII make the comparison cover string escaping too.
      c.title = fmt::format("Clip {} \"ace\" \u00e9\U0001F600\t", i);
      c.duration_seconds = static_cast<std::uint32_t>(i * 7 % 121);
      // Sizes leave the 32-bit range from the second clip on: 1 << 33 is 8589934592.
      c.size_bytes = static_cast<std::uint64_t>(i) << 33;
      // Spreads the clips over ten hours out of insertion order: clip 1 gets minute 37, clip 17
      // gets 629 % 600 = 29. Clips 600 apart share a minute and a second, so equal times occur and
      // their order is compared as well.
      const int minute = (i * 37) % 600;
      // With mixed offsets, text order and time order part. Clip 3 is 11:51:03.50+02:00, which is
      // 09:51:03.50 UTC and so earlier than clip 1 at 10:37:01.50Z, though its text sorts later.
      // Clips 0 and 600 are the same instant written with .5 and .50.
      c.created_at = at(
          k.mixed_times
              ? fmt::format("2026-05-27T{:02}:{:02}:0{}.{}{}", 10 + minute / 60, minute % 60,
                            i % 10, i % 7 == 0 ? "5" : "50", i % 3 == 0 ? "+02:00" : "Z")
              : fmt::format("2026-05-27T{:02}:{:02}:0{}Z", 10 + minute / 60, minute % 60, i % 10));
      c.starred = i % 2 == 0;
      if (i % 4 == 0) c.tags.clear();
      if (i % 5) c.local_path = fmt::format("/clips/{}.mp4", i);
      // Marks 91 of the 1000 clips, numbers 0, 11 and so on up to 990, as uploads made for a
      // share; these must not be in the answer.
      if (i % 11 == 0) c.remote_key = "shares/" + c.id;
      // A share link alone does not hide a clip: clip 6 has one but no remote key, and stays
      // listed.
      if (i % 6 == 0) {
        c.share_url = "https://example.test/s/" + c.id;
        c.share_expires_at = at("2026-07-01T00:00:00.25-05:30");
      }
      c.view_count = static_cast<std::uint32_t>(i);
      if (i % 2) c.audio_track_labels = {"Game", "Microphone"};
      ASSERT_TRUE(catalog->upsert(c));
    }

    auto all = catalog->list();
    ASSERT_TRUE(all);
    // The mixed times must reorder the store's own order, not only the scan's.
    std::vector<std::string> stored(all->size()), listed;
    // The slot comes from `place`, not from the order of the visits, and `at` throws if a place
    // lies outside the list.
    ASSERT_TRUE(
        catalog->each([&](const LibraryClip& c, std::size_t place) { stored.at(place) = c.id; }));
    for (const auto& c : *all) listed.push_back(c.id);
    // Guards the test data: in UTC both orders agree, while the mixed case must differ, or it
    // would not exercise sorting by time.
    EXPECT_EQ(stored == listed, !k.mixed_times);
    std::vector<records::ClipRecord> records;
    for (const auto& c : *all) {
      if (!(c.remote_key && c.remote_key->starts_with("shares/"))) {
        records.push_back(records::to_clip_record(c));
      }
    }
    auto expected = json::to_text(records);
    ASSERT_TRUE(expected);

    auto out = call("list_clips", "{}");
    ASSERT_TRUE(out.ok) << out.body;
    // 1000 clips less the 91 share uploads.
    EXPECT_EQ(records.size(), 909u);
    // Compared as a plain bool, so a mismatch does not print two texts of 909 records each.
    EXPECT_TRUE(out.body == *expected) << "answer differs from the record list's text";
  }
}

TEST_F(ClipCommandsTest, ListDropsOnlyShareUploadsAndWritesTextTimes) {
  struct Row {
    const char* id;
    std::optional<std::string> remote_key;
    bool listed;
  };
  // The prefix is matched with its slash and its case: "shares/" with nothing after it is dropped,
  // while "shares" and "Shares/x" stay.
  const std::vector<Row> rows = {
      {"share", "shares/x", false}, {"exact", "shares/", false}, {"upper", "Shares/x", true},
      {"noslash", "share/x", true}, {"short", "shares", true},   {"none", std::nullopt, true},
  };
  for (const auto& r : rows) {
    LibraryClip c = clip_with(r.id);
    c.remote_key = r.remote_key;
    ASSERT_TRUE(sqlite_->upsert(c));
  }
  log::Capture cap;
  auto out = call("list_clips", "{}");
  ASSERT_TRUE(out.ok) << out.body;
  auto list = json::parse(out.body);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& item : list->as_array()) ids.push_back(item.as_object().at("id").as_string());
  std::vector<std::string> expected;
  for (const auto& r : rows) {
    if (r.listed) expected.emplace_back(r.id);
  }
  // All six clips have the same creation time, so both sides are sorted and the order of ties is
  // left out of this test.
  std::sort(ids.begin(), ids.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  // The total counts the catalog's six rows; the clip count leaves out the two share uploads.
  EXPECT_EQ(cap.field("listed local clip library", "total_count"), "6");
  EXPECT_EQ(cap.field("listed local clip library", "clip_count"), "4");

  // Key order and null forms of the text-time form.
  ASSERT_TRUE(sqlite_->remove("upper") && sqlite_->remove("noslash") && sqlite_->remove("short"));
  // "share" and "exact" are still stored, so the single record below also shows that they remain
  // hidden.
  out = call("list_clips", "{}");
  EXPECT_EQ(out.body,
            R"([{"id":"none","title":"Title","source_name":"Game","duration_seconds":0,)"
            R"("size_bytes":0,"width":0,"height":0,"fps":0,"codec":"h264","container":"mp4",)"
            R"("created_at":"2026-05-27T16:16:36.7593333Z","updated_at":"2026-05-27T16:16:40Z",)"
            R"("starred":false,"tags":["a","b"],"local_path":null,"cloud_state":"none",)"
            R"("remote_clip_id":null,"remote_key":null,"share_url":null,"share_expires_at":null,)"
            R"("view_count":0,"thumb_path":null,"thumb_url":null,"audio_track_labels":[]}])");
}

// Checks that an edit touches just the fields it names, that the answer carries times as tuples,
// and that errors pass through with their exact text.
TEST_F(ClipCommandsTest, UpdateMetaAnswersTheTimeTupleFormAndTheCatalogTexts) {
  ASSERT_TRUE(sqlite_->upsert(clip_with("c1")));
  auto out = call("update_clip_meta", R"({"id":"c1","starred":true})");
  ASSERT_TRUE(out.ok) << out.body;
  auto clip = json::from_text<LibraryClip>(out.body);
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_TRUE(clip->starred);
  EXPECT_EQ(clip->title, "Title");
  EXPECT_EQ(clip->tags, (std::vector<std::string>{"a", "b"}));
  // The tuple holds year, day of the year, hour, minute, second, nanoseconds and the three parts
  // of the offset. May 27 is day 120 + 27 = 147, and the fraction .7593333 is 759333300 ns.
  EXPECT_NE(out.body.find(R"("created_at":[2026,147,16,16,36,759333300,0,0,0])"), std::string::npos)
      << out.body;
  // The new time comes from the fixture's clock, not from the seeded record.
  EXPECT_EQ(clip->updated_at, at("2026-06-01T12:00:00Z"));

  struct Case {
    const char* args;
    bool ok;
    const char* body;
  };
  // An unknown clip is the catalog's error; a wrong type or an absent id is refused while the
  // arguments are read, and the text names the key.
  const std::vector<Case> cases = {
      {R"({"id":"nope","starred":true})", false, "clip not found: nope"},
      {R"({"id":"c1","title":5})", false,
       "invalid args `title` for command `update_clip_meta`: invalid type: integer `5`, expected a "
       "string"},
      {R"({})", false,
       "invalid args `id` for command `update_clip_meta`: command update_clip_meta missing "
       "required "
       "key id"},
  };
  for (const auto& c : cases) {
    auto r = call("update_clip_meta", c.args);
    EXPECT_EQ(r.ok, c.ok) << c.args;
    EXPECT_EQ(r.body, c.body) << c.args;
  }

  // Null and empty differ: a null title counts as not given and keeps the old one, while an empty
  // list is a real edit that clears the tags.
  out = call("update_clip_meta", R"({"id":"c1","title":null,"tags":[]})");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ((*sqlite_->get("c1"))->tags, std::vector<std::string>{});
  EXPECT_EQ((*sqlite_->get("c1"))->title, "Title");
}

TEST_F(ClipCommandsTest, SaveThumbnailWritesBothVariantsButRecordsOnlyTheFullOne) {
  ASSERT_TRUE(sqlite_->upsert(clip_with("c1")));
  using namespace std::string_literals;
  // The `s` suffix keeps the zero byte near the end; a plain literal would be cut there. The 18
  // bytes encode to 24 symbols without padding.
  const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg bytes \x00\x01"s;
  auto full = call("save_thumbnail", R"({"id":"c1","dataBase64":"/9j/4CBqcGVnIGJ5dGVzIAAB"})");
  ASSERT_TRUE(full.ok) << full.body;
  const fs::path full_path = thumbs() / "c1.jpg";
  // The answer is the path as a JSON string, hence the added quotes.
  EXPECT_EQ(full.body, "\"" + full_path.string() + "\"");
  EXPECT_EQ(read_file(full_path), jpeg);
  EXPECT_EQ((*sqlite_->get("c1"))->thumb_path, full_path.string());

  // Moves the clock a day on, so that a record write by the small variant would show in
  // `updated_at`.
  clock_ = [] { return at("2026-06-02T00:00:00Z"); };
  auto small = call("save_thumbnail",
                    R"({"id":"c1","dataBase64":"/9j/4CBqcGVnIGJ5dGVzIAAB","variant":"sm"})");
  ASSERT_TRUE(small.ok) << small.body;
  EXPECT_EQ(small.body, "\"" + (thumbs() / "c1-sm.jpg").string() + "\"");
  EXPECT_TRUE(fs::exists(thumbs() / "c1-sm.jpg"));
  const LibraryClip after = **sqlite_->get("c1");
  // Still the full image: the grid copy's path is not stored, as it can be derived with
  // `small_thumb_path`.
  EXPECT_EQ(after.thumb_path, full_path.string());
  EXPECT_EQ(after.updated_at, at("2026-06-01T12:00:00Z")) << "the grid copy leaves the record";
}

TEST_F(ClipCommandsTest, SaveThumbnailRefusesBadInputBeforeWritingAnything) {
  ASSERT_TRUE(sqlite_->upsert(clip_with("c1")));
  // An id with a path in it is seeded on purpose. The clip exists, so the refusal must come from
  // the check of the id and not from a failed lookup.
  ASSERT_TRUE(sqlite_->upsert(clip_with("../x")));
  struct Case {
    const char* args;
    const char* body;
  };
  const std::vector<Case> cases = {
      {R"({"id":"c1","dataBase64":"QQ"})", "failed to decode thumbnail base64: invalid padding"},
      {R"({"id":"c1","dataBase64":"QQ=="})", nullptr},  // control: valid
      {R"({"id":"c1","dataBase64":"QR=="})",
       "failed to decode thumbnail base64: invalid last symbol 'R' at offset 1"},
      {R"({"id":"c1","dataBase64":"data:image/jpeg;base64,QQ=="})",
       "failed to decode thumbnail base64: invalid symbol ':' at offset 4"},
      {R"({"id":"c1","dataBase64":"QQ==","variant":"SM"})", "unknown thumbnail variant: SM"},
      {R"({"id":"c1","dataBase64":"QQ==","variant":""})", "unknown thumbnail variant: "},
      {R"({"id":"nope","dataBase64":"QQ=="})", "clip not found: nope"},
      {R"({"id":"../x","dataBase64":"QQ=="})", "invalid clip id: ../x"},
      {R"({"id":"c1"})",
       "invalid args `dataBase64` for command `save_thumbnail`: command save_thumbnail missing "
       "required key dataBase64"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, because the valid one leaves a file that would make the next check
    // fail.
    fs::remove_all(thumbs());
    auto r = call("save_thumbnail", c.args);
    if (!c.body) {
      EXPECT_TRUE(r.ok) << r.body;
      continue;
    }
    EXPECT_FALSE(r.ok) << c.args;
    EXPECT_EQ(r.body, c.body) << c.args;
    // An empty folder is accepted; what counts is that no file was written.
    EXPECT_TRUE(!fs::exists(thumbs()) || fs::is_empty(thumbs())) << c.args;
  }
  // These are the places "../x" would reach if the id were joined to the thumbnail folder as it
  // stands.
  EXPECT_FALSE(fs::exists(thumbs().parent_path() / "x.jpg"));
  EXPECT_FALSE(fs::exists(thumbs().parent_path() / "x-sm.jpg"));
  EXPECT_EQ((*sqlite_->get("../x"))->thumb_path, std::nullopt);
}

TEST_F(ClipCommandsTest, ACatalogFailureAfterTheWriteRemovesTheOrphan) {
  ASSERT_TRUE(sqlite_->upsert(clip_with("c1")));
  // The image is written before its path is recorded, so this fault strikes when the file already
  // exists; it must be gone again afterwards.
  faulty_->fail_set_thumb_path = true;
  auto r = call("save_thumbnail", R"({"id":"c1","dataBase64":"QQ=="})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "library backend failure: disk I/O error");
  EXPECT_FALSE(fs::exists(thumbs() / "c1.jpg"));

  // A write failure answers the platform's text (a folder where the file goes).
  faulty_->fail_set_thumb_path = false;
  // A folder with the file's name blocks the write. The catalog fault was switched off first, so
  // the error can come only from the file system.
  fs::create_directories(thumbs() / "c1.jpg");
  r = call("save_thumbnail", R"({"id":"c1","dataBase64":"QQ=="})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "Is a directory");
  // A failed write must leave no path in the record that points to no image.
  EXPECT_EQ((*sqlite_->get("c1"))->thumb_path, std::nullopt);
}

TEST_F(ClipCommandsTest, DeleteRemovesRecordFilesThumbnailsAndProjectQuietly) {
  const fs::path file = root() / "data" / "Torvexd" / "clips" / "c1.mp4";
  write_file(file, "mp4");
  write_file(thumbs() / "c1.jpg", "t");
  write_file(thumbs() / "c1-sm.jpg", "s");
  write_file(project("c1"), "{}");
  LibraryClip c = clip_with("c1");
  // The record holds the clip file and the full thumbnail; the grid copy and the editor project
  // have to be derived from the thumbnail path and the id.
  c.local_path = file.string();
  c.thumb_path = (thumbs() / "c1.jpg").string();
  ASSERT_TRUE(sqlite_->upsert(c));

  // Stays open over the later deletes too, so the checks for no warnings cover all three clips.
  log::Capture cap;
  auto r = call("delete_clip", R"({"id":"c1"})");
  ASSERT_TRUE(r.ok) << r.body;
  // A command without a result answers JSON null.
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(*sqlite_->get("c1"), std::nullopt);
  for (const auto& p : {file, thumbs() / "c1.jpg", thumbs() / "c1-sm.jpg", project("c1")}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  // Without a share link the remover must not be asked at all.
  EXPECT_TRUE(shares_->calls.empty());

  // Files already gone by hand, and a cloud-only clip: no warning either.
  LibraryClip gone = clip_with("gone");
  gone.local_path = (root() / "nothing.mp4").string();
  gone.thumb_path = (thumbs() / "gone").string();  // grid copy: "gone-sm.jpg"
  ASSERT_TRUE(sqlite_->upsert(gone));
  ASSERT_TRUE(sqlite_->upsert(clip_with("cloud")));
  EXPECT_TRUE(call("delete_clip", R"({"id":"gone"})").ok);
  EXPECT_TRUE(call("delete_clip", R"({"id":"cloud"})").ok);
  EXPECT_EQ(*sqlite_->get("cloud"), std::nullopt);
  EXPECT_TRUE(cap.find("failed to remove local clip artifact on delete").empty());
  EXPECT_TRUE(cap.find("failed to remove editor project on clip delete").empty());

  // A clip whose record is gone is an error at the first lookup, before any file work.
  EXPECT_EQ(call("delete_clip", R"({"id":"c1"})").body, "clip not found: c1");
}

// The link has to go first: while it cannot be removed, record and file must both stay, so that
// the delete can be tried again.
TEST_F(ClipCommandsTest, ASharedClipStaysWhenItsShareCannotBeRemoved) {
  const fs::path file = root() / "clips" / "s1.mp4";
  write_file(file, "mp4");
  LibraryClip c = clip_with("s1");
  c.local_path = file.string();
  // The link in the record is what makes the delete ask for the share's removal.
  c.share_url = "https://torvexd.example/c/tok123";
  ASSERT_TRUE(sqlite_->upsert(c));

  // The real remover with no session fails with the sign-in text, and the command puts its own
  // prefix in front.
  auto signed_out = call("delete_clip", R"({"id":"s1"})", /*production=*/true);
  EXPECT_FALSE(signed_out.ok);
  EXPECT_EQ(signed_out.body,
            "could not remove public share before deleting clip: You're not signed in.");
  {
    // Signed in, the real unshare's failure (no service here) keeps the clip.
    platform::sim::ScopedReset sim{platform::sim::credentials::reset};
    // Switched on before the session is applied; the guard above resets it when the block ends.
    platform::sim::credentials::use_memory();
    records::AuthResponse response;
    response.access_token = "at_delete_test";
    response.refresh_token = "rt_delete_test";
    ASSERT_TRUE(auth_->apply_auth_response(std::move(response)));
    auto signed_in = call("delete_clip", R"({"id":"s1"})", /*production=*/true);
    EXPECT_FALSE(signed_in.ok);
    // Just the prefix is compared, because the rest depends on how the connection fails.
    EXPECT_TRUE(signed_in.body.starts_with("could not remove public share before deleting clip: "))
        << signed_in.body;
    EXPECT_TRUE(*sqlite_->get("s1"));
    // Ends the session while the simulated credentials are still in force.
    auth_->clear_session();
  }
  shares_->succeed = false;
  auto failed = call("delete_clip", R"({"id":"s1"})");
  EXPECT_EQ(failed.body, "could not remove public share before deleting clip: service down");
  // The whole record is compared, so a half-done delete that changed the link or a path would
  // show.
  EXPECT_EQ(**sqlite_->get("s1"), c);
  EXPECT_EQ(read_file(file), "mp4");

  shares_->succeed = true;
  EXPECT_TRUE(call("delete_clip", R"({"id":"s1"})").ok);
  // One entry for the refused attempt and one for the successful one; the calls through the
  // production table went to the other remover.
  EXPECT_EQ(shares_->calls, (std::vector<std::string>{"s1", "s1"}));
  EXPECT_EQ(*sqlite_->get("s1"), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
}

// Covers a local path that names a folder without being a bundle's manifest: the command still
// succeeds, the folder stays and the log says why.
TEST_F(ClipCommandsTest, AFolderPathIsNotRemovedAndIsReportedWithItsLabel) {
  const fs::path folder = root() / "clips" / "some-folder";
  fs::create_directories(folder);
  LibraryClip c = clip_with("f1");
  c.local_path = folder.string();
  ASSERT_TRUE(sqlite_->upsert(c));
  log::Capture cap;
  // File trouble cannot fail the command, because the record is removed before the files are
  // touched.
  EXPECT_TRUE(call("delete_clip", R"({"id":"f1"})").ok);
  EXPECT_EQ(*sqlite_->get("f1"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(cap.field("failed to remove local clip artifact on delete", "path"), folder.string());
  EXPECT_EQ(cap.field("failed to remove local clip artifact on delete", "label"), "clip file");
  // The text of EISDIR, which Linux gives when `unlink` meets a directory.
  EXPECT_EQ(cap.field("failed to remove local clip artifact on delete", "error"), "Is a directory");
}

// A bundle is recognised by two names together: the file must be the manifest and its folder must
// be called exactly like the clip id.
TEST_F(ClipCommandsTest, ASegmentBundleGoesWithItsManifestOnlyWhenNamedAfterTheClip) {
  const fs::path bundle = root() / "clips" / "b1";
  write_file(bundle / "clip.torvexclip.json", "{}");
  write_file(bundle / "segment_0001.h264", "seg");
  LibraryClip c = clip_with("b1");
  // Both names fit here, so the manifest is unlinked first and the rest of the folder follows.
  c.local_path = (bundle / "clip.torvexclip.json").string();
  ASSERT_TRUE(sqlite_->upsert(c));

  // A manifest in a folder named otherwise: only the manifest goes.
  const fs::path other = root() / "clips" / "not-b2";
  write_file(other / "clip.torvexclip.json", "{}");
  write_file(other / "segment_0001.h264", "seg");
  LibraryClip d = clip_with("b2");
  d.local_path = (other / "clip.torvexclip.json").string();
  ASSERT_TRUE(sqlite_->upsert(d));

  log::Capture cap;
  EXPECT_TRUE(call("delete_clip", R"({"id":"b1"})").ok);
  EXPECT_TRUE(call("delete_clip", R"({"id":"b2"})").ok);
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_FALSE(fs::exists(other / "clip.torvexclip.json"));
  // A segment next to the manifest is not touched when the folder has another name, since the
  // folder may not belong to the clip.
  EXPECT_TRUE(fs::exists(other / "segment_0001.h264"));
  // Neither path warns: "b1" still finds its folder after the manifest is gone, and "b2" simply
  // has no bundle to remove.
  EXPECT_TRUE(cap.find("failed to remove local clip artifact on delete").empty());
}

TEST_F(ClipCommandsTest, APoisonedCatalogAnswersItsTextFromEveryCommand) {
  ASSERT_TRUE(sqlite_->upsert(clip_with("c1")));
  // Throws in the middle of an update, which leaves the catalog poisoned for the calls after it.
  clock_ = []() -> json::TimeTuple { throw std::runtime_error("clock broke"); };
  (void)call("update_clip_meta", R"({"id":"c1","starred":true})");
  // Put back to a working clock, so that the failures below come from the lasting poisoned state
  // and not from a second throw.
  clock_ = [] { return at("2026-06-01T12:00:00Z"); };
  const std::string poisoned = "library backend failure: library connection lock poisoned";
  // The arguments are valid for an existing clip, so the catalog's state is the one reason left to
  // fail. The update without edits shows that even this reaches the catalog.
  for (auto [name, args] : std::vector<std::pair<const char*, const char*>>{
           {"list_clips", "{}"},
           {"update_clip_meta", R"({"id":"c1"})"},
           {"delete_clip", R"({"id":"c1"})"},
           {"save_thumbnail", R"({"id":"c1","dataBase64":"QQ=="})"}}) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.body, poisoned) << name;
  }
}

// The ending is matched with its case and replaced, otherwise the suffix is added: "a.jpg" becomes
// "a-sm.jpg", but "a.JPG" becomes "a.JPG-sm.jpg". An empty path still gives "-sm.jpg".
TEST(SmallThumbPath, ReplacesOnlyAnExactJpgEnding) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{{"/t/a.jpg", "/t/a-sm.jpg"},
                                         {"/t/a.JPG", "/t/a.JPG-sm.jpg"},
                                         {".jpg", "-sm.jpg"},
                                         {"abc", "abc-sm.jpg"},
                                         {"", "-sm.jpg"}}) {
    EXPECT_EQ(small_thumb_path(c.in), c.out) << c.in;
  }
}

TEST(MissingPaths, ReportsEveryPathWithoutMetadataInRequestOrder) {
  const fs::path here = fs::temp_directory_path();
  // An empty path counts as missing, and a path asked for twice is reported twice, so the answer
  // is not reduced to distinct entries.
  EXPECT_EQ(commands::missing_paths({"", here.string(), "/no/such/a", "/no/such/a"}),
            (std::vector<std::string>{"", "/no/such/a", "/no/such/a"}));
}

}  // namespace
}  // namespace torvex::commands::library
