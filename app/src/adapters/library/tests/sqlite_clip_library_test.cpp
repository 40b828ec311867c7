// The SQLite catalog on real files: schema and migration, the row decoding
// rules for rows written by hand or by older versions, the changing
// operations, ordering, poisoning, crashes mid-write and concurrent use.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/records/rfc3339.h"

namespace torvex::adapters::library {
namespace {

namespace fs = std::filesystem;
using json::TimeTuple;

// Dereferences the parse result unchecked, so pass only texts known to be valid RFC 3339.
TimeTuple at(std::string_view rfc3339) { return *records::parse_rfc3339(rfc3339); }

// The seven-digit fraction, the +02:00 offset and the tag with quotes make every whole-record
// comparison on this clip also a check that such values survive storage.
LibraryClip sample_clip(std::string id) {
  LibraryClip c;
  c.id = std::move(id);
  c.title = "Clutch";
  c.source_name = "Game";
  c.duration_seconds = 30;
  c.size_bytes = 123456789;
  c.width = 1920;
  c.height = 1080;
  c.fps = 60;
  c.codec = "h264";
  c.container = "mp4";
  c.created_at = at("2026-05-27T16:16:36.7593333Z");
  c.updated_at = at("2026-05-27T18:00:00+02:00");
  c.tags = {"ace", "with \"quotes\""};
  c.local_path = "/clips/a.mp4";
  return c;
}

// Raw SQL against the catalog's file, as a person with the sqlite3 tool would.
class RawDb {
 public:
  // SQLITE_OPEN_CREATE lets the migration tests start from a deleted file, though the folder must
  // exist. No busy timeout is set, so a lock held elsewhere fails a statement at once instead of
  // making it wait.
  explicit RawDb(const std::filesystem::path& path)
      : db_(*Database::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {}
  // A failed ASSERT leaves only this helper; the calling test records the failure and runs on.
  void exec(const std::string& sql) {
    auto r = db_.exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  // Collects one column from every row as text, so an INTEGER 1 arrives as "1". If the statement
  // cannot be prepared, the failure is recorded and the result is empty.
  std::vector<std::string> column(const std::string& sql, int col = 0) {
    std::vector<std::string> out;
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    while (stmt && *stmt->step()) out.emplace_back(stmt->column_text(col));
    return out;
  }

 private:
  Database db_;
};

// There is no column list, so the 24 values must follow the table's column order exactly. The
// starred, remote_key, views and labels places carry no quotes: the test supplies raw SQL there,
// such as NULL, 1.5 or a text with its own quotes. The other places are already quoted.
constexpr const char* kFullRow =
    "INSERT INTO clips VALUES ('{id}', 'T', 'S', 5, 10, 1280, 720, 30, 'h264', 'mp4', "
    "'{created}', '2026-01-01T00:00:00Z', {starred}, '{tags}', NULL, '{cloud}', NULL, "
    "{remote_key}, "
    "NULL, NULL, {views}, NULL, NULL, {labels})";

// The defaults form a row that decodes, so a case names just the field it is about and a failure
// can be put down to that field.
struct RowFields {
  std::string id = "r";
  std::string created = "2026-05-27T16:16:36Z";
  std::string starred = "0";
  std::string tags = "[]";
  std::string cloud = "none";
  std::string remote_key = "NULL";
  std::string views = "0";
  std::string labels = "NULL";
};

std::string row_sql(const RowFields& f) {
  std::string sql = kFullRow;
  auto put = [&](std::string_view key, const std::string& value) {
    // Replaces the first occurrence, and each key stands once in the template. A key that is
    // missing there makes find return npos and replace throw std::out_of_range, so a misspelt key
    // cannot pass unnoticed.
    sql.replace(sql.find(key), key.size(), value);
  };
  put("{id}", f.id);
  put("{created}", f.created);
  put("{starred}", f.starred);
  put("{tags}", f.tags);
  put("{cloud}", f.cloud);
  put("{remote_key}", f.remote_key);
  put("{views}", f.views);
  put("{labels}", f.labels);
  return sql;
}

// Gives each test a new catalog file under its own temporary root, plus a clock the test controls.
// Tests that delete or rebuild the file reset lib_ first, so that no open connection still holds
// the old file, and then call open() again.
class CatalogTest : public library_testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    path_ = root() / "config" / "app.torvexd.desktop" / "library.db";
    open();
  }

  void open() {
    // The lambda reads clock_ at each call instead of copying it, so a test can move the time, or
    // make it throw, without reopening the catalog.
    auto lib = SqliteClipLibrary::open(path_, [this] { return clock_(); });
    ASSERT_TRUE(lib) << lib.error().message();
    // When a catalog is already open, the assignment drops it only after the new one has opened,
    // so two connections exist for a moment.
    lib_ = std::move(*lib);
  }

  void TearDown() override {
    // The connection goes first, so its files are closed before the folders holding them are
    // deleted.
    lib_.reset();
    if (!shm_.empty()) std::filesystem::remove_all(shm_);
    TempHome::TearDown();
  }

  std::filesystem::path path_;
  // Set only by the thread test, whose folder lies outside root() and therefore needs its own
  // removal in TearDown.
  std::filesystem::path shm_;
  // Differs from both times in sample_clip, so a test can tell a stamped updated_at from one that
  // was stored as given.
  std::function<TimeTuple()> clock_ = [] { return at("2026-06-01T12:00:00Z"); };
  std::shared_ptr<SqliteClipLibrary> lib_;
};

TEST_F(CatalogTest, CreatesTheTwentyFourColumnsAndTheIndexAndReopens) {
  RawDb raw(path_);
  const std::vector<std::string> names = raw.column("PRAGMA table_info(clips)", 1);
  const std::vector<std::string> types = raw.column("PRAGMA table_info(clips)", 2);
  const std::vector<std::string> expected_names = {"id",
                                                   "title",
                                                   "source_name",
                                                   "duration_seconds",
                                                   "size_bytes",
                                                   "width",
                                                   "height",
                                                   "fps",
                                                   "codec",
                                                   "container",
                                                   "created_at",
                                                   "updated_at",
                                                   "starred",
                                                   "tags",
                                                   "local_path",
                                                   "cloud_state",
                                                   "remote_clip_id",
                                                   "remote_key",
                                                   "share_url",
                                                   "share_expires_at",
                                                   "view_count",
                                                   "thumb_path",
                                                   "thumb_url",
                                                   "audio_track_labels"};
  // The order counts as well as the names, because kFullRow inserts by position.
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(types[0], "TEXT");
  EXPECT_EQ(types[3], "INTEGER");
  EXPECT_EQ(raw.column("PRAGMA table_info(clips)", 3)[1], "1");   // title NOT NULL
  EXPECT_EQ(raw.column("PRAGMA table_info(clips)", 3)[14], "0");  // local_path nullable
  EXPECT_EQ(raw.column("PRAGMA table_info(clips)", 5)[0], "1");   // id is the key
  // SQLite builds an index of its own for a TEXT primary key, with a name starting
  // sqlite_autoindex; the NOT LIKE condition keeps it out of the result.
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'clips' "
                       "AND name NOT LIKE 'sqlite_%'"),
            std::vector<std::string>{"idx_clips_created_at"});
  // A second open meets every added column already there.
  lib_.reset();
  open();
  EXPECT_TRUE(lib_->list());
}

// The old table lacks remote_clip_id, share_expires_at, thumb_path, thumb_url and
// audio_track_labels. Opening must add these five, 19 + 5 = 24, and the existing row must read
// them as absent or empty.
TEST_F(CatalogTest, MigratesTheNineteenColumnLayoutKeepingItsRows) {
  lib_.reset();
  std::filesystem::remove(path_);
  {
    RawDb raw(path_);
    raw.exec(
        "CREATE TABLE clips (id TEXT PRIMARY KEY, title TEXT NOT NULL, source_name TEXT NOT NULL, "
        "duration_seconds INTEGER NOT NULL, size_bytes INTEGER NOT NULL, width INTEGER NOT NULL, "
        "height INTEGER NOT NULL, fps INTEGER NOT NULL, codec TEXT NOT NULL, container TEXT NOT "
        "NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, starred INTEGER NOT NULL, tags "
        "TEXT NOT NULL, local_path TEXT, cloud_state TEXT NOT NULL, remote_key TEXT, share_url "
        "TEXT, view_count INTEGER NOT NULL)");
    raw.exec(
        "INSERT INTO clips VALUES ('old', 'Old', 'Game', 5, 10, 1280, 720, 30, 'h264', 'mp4', "
        "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', 1, '[\"a\"]', '/c/old.mp4', 'synced', "
        "'clips/k', 'https://x/c/t', 3)");
  }
  open();
  EXPECT_EQ(RawDb(path_).column("PRAGMA table_info(clips)").size(), 24u);
  auto clips = lib_->list();
  ASSERT_TRUE(clips) << clips.error().message();
  ASSERT_EQ(clips->size(), 1u);
  const LibraryClip& c = (*clips)[0];
  // In the old layout remote_key is column 16, counted from 0, which is where a newly created
  // table has remote_clip_id. These two checks would catch a reader that relies on the new table's
  // positions.
  EXPECT_EQ(c.remote_key, "clips/k");
  EXPECT_EQ(c.remote_clip_id, std::nullopt);
  EXPECT_EQ(c.share_expires_at, std::nullopt);
  EXPECT_EQ(c.thumb_path, std::nullopt);
  EXPECT_EQ(c.thumb_url, std::nullopt);
  EXPECT_TRUE(c.audio_track_labels.empty());
  EXPECT_EQ(c.view_count, 3u);
  lib_.reset();
  // Opens the migrated file once more: columns added by the first open must not make the second
  // one fail.
  open();
}

TEST_F(CatalogTest, UpsertStoresEveryFieldExactlyAndReplacesWholeRows) {
  LibraryClip clip = sample_clip("a");
  clip.starred = true;
  clip.cloud_state = CloudState::Synced;
  clip.remote_clip_id = "rc";
  clip.remote_key = "clips/a";
  clip.share_url = "https://x/c/tok";
  // Half a second and a negative offset with minutes: the comparison below fails if storage drops
  // the fraction or the offset is written with the wrong sign.
  clip.share_expires_at = at("2026-07-01T00:00:00.5-05:30");
  // The largest 32-bit unsigned value, 2^32 - 1. It does not fit a signed 32-bit integer, so it
  // must travel as 64 bits.
  clip.view_count = 4294967295u;
  clip.thumb_path = "/t/a.jpg";
  clip.thumb_url = "https://cdn/a.jpg";
  clip.audio_track_labels = {"Game", "Mic"};
  ASSERT_TRUE(lib_->upsert(clip));
  auto got = lib_->get("a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, clip);

  // The second record leaves the share, remote and thumbnail fields unset. Comparing whole records
  // shows that the old values are gone, and the new created_at that even the creation time is
  // replaced.
  LibraryClip replaced = sample_clip("a");
  replaced.created_at = at("2020-01-01T00:00:00Z");
  ASSERT_TRUE(lib_->upsert(replaced));
  EXPECT_EQ(**lib_->get("a"), replaced);
  // Looks at the stored text itself: UTC is written as Z, and a time of whole seconds has no
  // fraction.
  EXPECT_EQ(RawDb(path_).column("SELECT created_at FROM clips")[0], "2020-01-01T00:00:00Z");
}

TEST_F(CatalogTest, RefusesValuesItCannotStoreAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(LibraryClip&)> spoil;
    const char* detail;
  };
  // Each case spoils one field just past what can be stored. 9223372036854775808 is 2^63, one more
  // than a signed 64-bit integer holds; RFC 3339 has four digits for the year; and its offsets
  // consist of hours and minutes, so 30 seconds cannot be expressed.
  const std::vector<Case> cases = {
      {"size above i64", [](LibraryClip& c) { c.size_bytes = 9223372036854775808ull; },
       "too large"},
      {"year 10000", [](LibraryClip& c) { c.created_at.year = 10000; }, "year 10000"},
      {"offset seconds", [](LibraryClip& c) { c.updated_at.offset_seconds = 30; }, "UTC offset"},
  };
  for (const auto& c : cases) {
    LibraryClip clip = sample_clip("bad");
    c.spoil(clip);
    auto r = lib_->upsert(clip);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, LibraryError::Kind::Backend) << c.name;
    EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << r.error().message();
    // A refused record must leave no row at all, not even one with the offending field missing.
    EXPECT_EQ(*lib_->get("bad"), std::nullopt) << c.name;
  }
  // The largest storable size goes through.
  LibraryClip max = sample_clip("max");
  max.size_bytes = 9223372036854775807ull;
  ASSERT_TRUE(lib_->upsert(max));
  EXPECT_EQ((*lib_->get("max"))->size_bytes, 9223372036854775807ull);
}

// Broken labels are forgiven and read as empty, while broken tags, cloud states, times and numbers
// are errors. Any nonzero integer counts as starred.
TEST_F(CatalogTest, DecodesHandWrittenRowsByTheReadRules) {
  struct Case {
    const char* name;
    RowFields row;
    bool ok;
    std::function<void(const LibraryClip&)> check;
  };
  // A column with INTEGER affinity still keeps 1.5 as a real and 'many' as text, because neither
  // converts to an integer without loss. Such rows can therefore exist in the file, and the reader
  // has to check the storage type. 4294967296 is 2^32, one past the largest view count.
  const std::vector<Case> cases = {
      {"labels not JSON read as empty",
       {.labels = "'not json'"},
       true,
       [](const LibraryClip& c) { EXPECT_TRUE(c.audio_track_labels.empty()); }},
      {"labels read",
       {.labels = "'[\"Game\"]'"},
       true,
       [](const LibraryClip& c) {
         EXPECT_EQ(c.audio_track_labels, std::vector<std::string>{"Game"});
       }},
      {"starred 2 is true",
       {.starred = "2"},
       true,
       [](const LibraryClip& c) { EXPECT_TRUE(c.starred); }},
      {"starred -1 is true",
       {.starred = "-1"},
       true,
       [](const LibraryClip& c) { EXPECT_TRUE(c.starred); }},
      {"fraction kept",
       {.created = "2026-05-27T16:16:36.7593333Z"},
       true,
       [](const LibraryClip& c) { EXPECT_EQ(c.created_at.nanosecond, 759333300u); }},
      {"tags not JSON", {.tags = "[oops"}, false, nullptr},
      {"tags not strings", {.tags = "[1]"}, false, nullptr},
      {"tags an object", {.tags = "{}"}, false, nullptr},
      {"cloud state in other case", {.cloud = "None"}, false, nullptr},
      {"cloud state unknown", {.cloud = "done"}, false, nullptr},
      {"created_at not RFC 3339", {.created = "yesterday"}, false, nullptr},
      {"view count above u32", {.views = "4294967296"}, false, nullptr},
      {"view count negative", {.views = "-1"}, false, nullptr},
      {"view count as text", {.views = "'many'"}, false, nullptr},
      {"starred as real", {.starred = "1.5"}, false, nullptr},
  };
  for (const auto& c : cases) {
    RawDb raw(path_);
    // The cases share one file and one id, so the previous row has to go; otherwise the insert
    // would hit the primary key and the list would not have exactly one entry.
    raw.exec("DELETE FROM clips");
    raw.exec(row_sql(c.row));
    // Both ways of reading are tried, as a row must decode or fail the same way alone and in the
    // list.
    auto got = lib_->get("r");
    auto all = lib_->list();
    if (c.ok) {
      ASSERT_TRUE(got && *got) << c.name << ": " << got.error().message();
      c.check(**got);
      ASSERT_TRUE(all) << c.name;
      EXPECT_EQ(all->size(), 1u);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with("library backend failure: "))
          << got.error().message();
      EXPECT_FALSE(all) << c.name << ": one bad row fails the whole list";
    }
  }
}

TEST_F(CatalogTest, NullInARequiredTextColumnFailsInsteadOfReadingEmpty) {
  // NOT NULL keeps such rows out of our own table; an older or foreign
  // table without the constraint must still not crash the reader.
  lib_.reset();
  std::filesystem::remove(path_);
  {
    RawDb raw(path_);
    // All 24 columns are present, so there is none to add at open, and the only difference that
    // matters here is that title lacks NOT NULL.
    raw.exec(
        "CREATE TABLE clips (id TEXT PRIMARY KEY, title TEXT, source_name TEXT NOT NULL, "
        "duration_seconds INTEGER NOT NULL, size_bytes INTEGER NOT NULL, width INTEGER NOT NULL, "
        "height INTEGER NOT NULL, fps INTEGER NOT NULL, codec TEXT NOT NULL, container TEXT NOT "
        "NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, starred INTEGER NOT NULL, tags "
        "TEXT NOT NULL, local_path TEXT, cloud_state TEXT NOT NULL, remote_clip_id TEXT, "
        "remote_key TEXT, share_url TEXT, share_expires_at TEXT, view_count INTEGER NOT NULL, "
        "thumb_path TEXT, thumb_url TEXT, audio_track_labels TEXT)");
    raw.exec(
        "INSERT INTO clips VALUES ('n', NULL, 'S', 1, 1, 1, 1, 1, 'c', 'm', "
        "'2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z', 0, '[]', NULL, 'none', NULL, NULL, NULL, NULL, 0, NULL, NULL, "
        "NULL)");
  }
  // Opening has to succeed despite the bad row; the error belongs to the read that meets it.
  open();
  auto got = lib_->get("n");
  ASSERT_FALSE(got);
  // The message must name the column, which shows that the NULL title caused the failure and not
  // some other part of the row.
  EXPECT_NE(got.error().message().find("title"), std::string::npos) << got.error().message();
}

TEST_F(CatalogTest, ListsNewestInstantFirstWhateverTheTextForm) {
  // Byte order of the stored texts would put "36Z" before "36.5Z" and the
  // +02:00 time (14:30Z) before 16:00Z.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"offset", "2026-05-27T16:30:00+02:00"},
      {"whole", "2026-05-27T16:16:36Z"},
      {"fraction", "2026-05-27T16:16:36.5Z"},
      {"older", "2026-05-27T16:00:00Z"},
  };
  // The rows go in neither in the expected order nor in its reverse, so insertion order cannot
  // pass for sorting.
  for (const auto& [id, created] : rows) {
    LibraryClip c = sample_clip(id);
    c.created_at = at(created);
    ASSERT_TRUE(lib_->upsert(c));
  }
  auto clips = lib_->list();
  ASSERT_TRUE(clips);
  std::vector<std::string> ids;
  for (const auto& c : *clips) ids.push_back(c.id);
  // In UTC the instants are 16:16:36.5, 16:16:36, 16:00:00 and 14:30:00, newest first.
  EXPECT_EQ(ids, (std::vector<std::string>{"fraction", "whole", "older", "offset"}));
}

TEST_F(CatalogTest, InsertRecordingBuildsTheRecordFromTheSave) {
  records::SavedClip saved;
  saved.id = "rec";
  saved.title = "Clip 1";
  saved.local_path = "/clips/rec.mp4";
  saved.duration_seconds = 15;
  saved.size_bytes = 99;
  saved.captured_at = at("2026-05-27T16:16:36.7593333+01:00");
  saved.source_id = "window:42";
  saved.source_name = " Game ";
  saved.resolution = {2560, 1440};
  saved.fps = 144;
  saved.codec = "hevc";
  saved.container = "mp4";
  saved.audio_track_labels = {"System", "Mic"};
  auto stored = lib_->insert_recording(saved);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->source_name, " Game ");
  // created_at is the moment of capture with its +01:00 offset, while updated_at below comes from
  // the catalog's clock.
  EXPECT_EQ(stored->created_at, saved.captured_at);
  EXPECT_EQ(stored->updated_at, clock_());
  EXPECT_EQ(stored->width, 2560u);
  EXPECT_EQ(stored->local_path, "/clips/rec.mp4");
  EXPECT_FALSE(stored->starred);
  EXPECT_TRUE(stored->tags.empty());
  EXPECT_EQ(stored->cloud_state, CloudState::None);
  EXPECT_EQ(stored->view_count, 0u);
  EXPECT_EQ(stored->share_url, std::nullopt);
  // The returned record must equal what a later read finds, so callers can use it without loading
  // the clip again.
  EXPECT_EQ(**lib_->get("rec"), *stored);
}

TEST(FromRecording, BlankSourceNamesGiveWayToTheSourceId) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // Blank covers Unicode spaces too: U+3000 is the ideographic space and U+00A0 the no-break
  // space. A name with any visible character is kept as it is, outer spaces included.
  const std::vector<Case> cases = {
      {"", "monitor:1"},     {"   ", "monitor:1"},
      {"\t\n", "monitor:1"}, {"\u3000\u00a0", "monitor:1"},
      {" Game ", " Game "},  {"Game", "Game"},
  };
  for (const auto& c : cases) {
    records::SavedClip saved;
    saved.source_id = "monitor:1";
    saved.source_name = c.name;
    EXPECT_EQ(from_recording(saved, {}).source_name, c.expected) << "[" << c.name << "]";
  }
  records::SavedClip saved;
  // The byte 0xFF never occurs in valid UTF-8. It becomes U+FFFD, whose encoding is EF BF BD, so
  // the path is valid text but no longer names the same file.
  saved.local_path = std::string("/clips/\xff.mp4");
  EXPECT_EQ(from_recording(saved, {}).local_path, "/clips/\xEF\xBF\xBD.mp4");
}

TEST_F(CatalogTest, ChangingOperationsStampTheTimeAndReportUnknownIds) {
  ASSERT_TRUE(lib_->upsert(sample_clip("a")));
  clock_ = [] { return at("2026-06-02T08:00:00Z"); };

  // A field left out of the update keeps its stored value: title and tags stay, and only starred
  // and updated_at change.
  auto only_star = lib_->update_meta("a", {.starred = true});
  ASSERT_TRUE(only_star);
  EXPECT_TRUE(only_star->starred);
  EXPECT_EQ(only_star->title, "Clutch");
  EXPECT_EQ(only_star->tags, sample_clip("a").tags);
  EXPECT_EQ(only_star->updated_at, at("2026-06-02T08:00:00Z"));
  EXPECT_EQ(**lib_->get("a"), *only_star);

  // An empty tag list that is present clears the tags, unlike an absent one, which would keep
  // them. The star set by the previous update must survive this one.
  auto cleared = lib_->update_meta("a", {.title = "New", .tags = std::vector<std::string>{}});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->title, "New");
  EXPECT_TRUE(cleared->tags.empty());
  EXPECT_TRUE(cleared->starred);

  ASSERT_TRUE(lib_->set_thumb_path("a", "/t/a.jpg"));
  ASSERT_TRUE(lib_->set_share("a", "https://x/c/t", at("2026-07-01T00:00:00Z")));
  ASSERT_TRUE(lib_->set_cloud_state("a", CloudState::Synced, "rc", "clips/a", "https://t"));
  ASSERT_TRUE(lib_->set_local_path("a", "/moved/a.mp4"));
  // One read after four setters shows that none of them undid another. The thumbnail path and
  // thumbnail URL are separate fields with separate setters.
  LibraryClip set = **lib_->get("a");
  EXPECT_EQ(set.thumb_path, "/t/a.jpg");
  EXPECT_EQ(set.share_expires_at, at("2026-07-01T00:00:00Z"));
  EXPECT_EQ(set.cloud_state, CloudState::Synced);
  EXPECT_EQ(set.thumb_url, "https://t");
  EXPECT_EQ(set.local_path, "/moved/a.mp4");

  // Absent values clear.
  ASSERT_TRUE(lib_->set_thumb_path("a", std::nullopt));
  ASSERT_TRUE(lib_->set_share("a", std::nullopt, std::nullopt));
  ASSERT_TRUE(
      lib_->set_cloud_state("a", CloudState::None, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(lib_->set_local_path("a", std::nullopt));
  LibraryClip cleared_all = **lib_->get("a");
  EXPECT_EQ(cleared_all.thumb_path, std::nullopt);
  EXPECT_EQ(cleared_all.share_url, std::nullopt);
  EXPECT_EQ(cleared_all.share_expires_at, std::nullopt);
  EXPECT_EQ(cleared_all.remote_clip_id, std::nullopt);
  EXPECT_EQ(cleared_all.local_path, std::nullopt);

  // Even an update that changes nothing must report the unknown id instead of succeeding quietly.
  const std::vector<std::function<LibraryResult<LibraryClip>()>> on_unknown = {
      [&] { return lib_->update_meta("nope", {}); },
      [&] { return lib_->set_thumb_path("nope", "x"); },
      [&] { return lib_->set_local_path("nope", "x"); },
      [&] { return lib_->set_share("nope", "x", std::nullopt); },
      [&] { return lib_->set_cloud_state("nope", CloudState::Synced, {}, {}, {}); },
  };
  for (const auto& op : on_unknown) {
    auto r = op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "clip not found: nope");
  }
  // For get, an unknown id is a successful answer without a clip, not an error as in the changing
  // operations above.
  EXPECT_EQ(*lib_->get("nope"), std::nullopt);
}

TEST_F(CatalogTest, RemoveReturnsTheRecordOnceAndNothingForUnknownIds) {
  ASSERT_TRUE(lib_->upsert(sample_clip("a")));
  auto first = lib_->remove("a");
  ASSERT_TRUE(first && *first);
  // The comparison includes updated_at, so it also shows that neither upsert nor remove puts the
  // clock's time into the record.
  EXPECT_EQ(**first, sample_clip("a"));
  auto second = lib_->remove("a");
  // Removing a clip that is already gone succeeds with an empty result, so repeating a removal
  // does no harm.
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::nullopt);
}

TEST_F(CatalogTest, IdsAndTextsAreBoundNeverPartOfTheStatement) {
  LibraryClip c = sample_clip("x'); DROP TABLE clips; --");
  c.title = "'; DELETE FROM clips; --";
  ASSERT_TRUE(lib_->upsert(c));
  ASSERT_TRUE(lib_->upsert(sample_clip("other")));
  ASSERT_TRUE(lib_->update_meta(c.id, {.title = "\"; DROP TABLE clips"}));
  // Had any of the three texts run as SQL, the table or its rows would be gone; both rows must
  // still be there.
  EXPECT_EQ(lib_->list()->size(), 2u);
  EXPECT_EQ((*lib_->get(c.id))->title, "\"; DROP TABLE clips");
}

TEST_F(CatalogTest, AHolderThatThrowsPoisonsEveryLaterOperation) {
  ASSERT_TRUE(lib_->upsert(sample_clip("a")));
  // The clock runs under the lock in update_meta.
  clock_ = []() -> TimeTuple { throw std::runtime_error("clock broke"); };
  auto broken = lib_->update_meta("a", {});
  // The exception does not reach the caller. It comes back as the poisoned-lock error, the same
  // one that every later operation gets.
  ASSERT_FALSE(broken);
  const std::string poisoned = "library backend failure: library connection lock poisoned";
  EXPECT_EQ(broken.error().message(), poisoned);
  // With a working clock again, the failures below can come only from the poisoned lock. Reads
  // fail as well, although they do not change the record.
  clock_ = [] { return at("2026-06-01T12:00:00Z"); };
  EXPECT_EQ(lib_->list().error().message(), poisoned);
  EXPECT_EQ(lib_->get("a").error().message(), poisoned);
  EXPECT_EQ(lib_->upsert(sample_clip("b")).error().message(), poisoned);
  EXPECT_EQ(lib_->remove("a").error().message(), poisoned);
  EXPECT_EQ(lib_->set_thumb_path("a", {}).error().message(), poisoned);
  records::SavedClip saved;
  saved.id = "s";
  EXPECT_EQ(lib_->insert_recording(saved).error().message(), poisoned);
}

TEST_F(CatalogTest, OpenFailsOnWhatIsNotADatabaseAndCreatesMissingFolders) {
  lib_.reset();
  const auto dir_in_place = root() / "dir" / "library.db";
  // Creates a folder with the database's own name, so there is no file that SQLite could open or
  // create.
  std::filesystem::create_directories(dir_in_place);
  EXPECT_FALSE(SqliteClipLibrary::open(dir_in_place));

  const auto text_file = root() / "text" / "library.db";
  // SQLite does not read the header when it opens a file, so a file of plain letters is noticed
  // only when the first statement runs. The catalog's open must still report it.
  write_file(text_file, std::string(4096, 'x'));
  auto not_db = SqliteClipLibrary::open(text_file);
  ASSERT_FALSE(not_db);
  EXPECT_TRUE(not_db.error().message().starts_with("library backend failure: "));

  const auto deep = root() / "a" / "b" / "c" / "library.db";
  ASSERT_TRUE(SqliteClipLibrary::open(deep));
  EXPECT_TRUE(std::filesystem::exists(deep));

  // Each in-memory catalog is a private database, so the count below is 1 whatever the file tests
  // have stored.
  auto memory = SqliteClipLibrary::open_in_memory();
  ASSERT_TRUE(memory);
  ASSERT_TRUE((*memory)->upsert(sample_clip("m")));
  EXPECT_EQ((*memory)->list()->size(), 1u);
}

TEST_F(CatalogTest, AnotherConnectionsWriteLockFailsOperationsAfterTheBusyTimeout) {
  ASSERT_TRUE(lib_->upsert(sample_clip("a")));
  // Opened before the lock is taken, since opening also runs the migration. The 20 ms timeout
  // spares the test the default wait of 5 seconds.
  auto quick = SqliteClipLibrary::open(path_, utc_now, std::chrono::milliseconds(20));
  ASSERT_TRUE(quick);
  RawDb other(path_);
  other.exec("BEGIN EXCLUSIVE");
  auto blocked = (*quick)->update_meta("a", {.title = "x"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "library backend failure: database is locked");
  other.exec("ROLLBACK");
  // The same catalog works again once the lock is released: a busy database is an ordinary error
  // and does not poison the connection lock.
  ASSERT_TRUE((*quick)->update_meta("a", {.title = "x"}));
  EXPECT_EQ((*lib_->get("a"))->title, "x");
}

TEST_F(CatalogTest, AKilledWriterLeavesAnIntactDatabase) {
  ASSERT_TRUE(lib_->upsert(sample_clip("a")));
  // A SQLite connection must not be carried across fork, so the parent closes its own first and
  // the child opens a new one.
  lib_.reset();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lib = SqliteClipLibrary::open(path_);
    // _exit skips destructors and exit handlers; a normal exit in the child would run cleanup that
    // belongs to the parent's test process.
    if (!lib) ::_exit(2);
    // The loop ends only by the kill or by an error. The tag count cycles from 0 to 49, so the row
    // keeps growing and shrinking between writes.
    for (int i = 0;; ++i) {
      if (!(*lib)->update_meta(
              "a", {.title = std::to_string(i),
                    .tags = std::vector<std::string>(static_cast<std::size_t>(i % 50), "t")}))
        ::_exit(3);
      // Tells the parent that 201 updates are done, then goes on writing, so the kill arrives
      // while the child is still busy with updates.
      if (i == 200) (void)!::write(ready[1], "r", 1);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so if the child dies early the read returns 0 and the
  // test fails instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // True only if a signal ended the child. Had it left by itself with code 2 or 3, there would
  // have been no writer to interrupt and the checks below would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(RawDb(path_).column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  open();
  auto clips = lib_->list();
  ASSERT_TRUE(clips) << clips.error().message();
  // The child only updated the one clip, so the count must still be 1 whichever update was the
  // last to be completed.
  EXPECT_EQ(clips->size(), 1u);
}

TEST_F(CatalogTest, ManyThreadsMixingOperationsEndConsistent) {
  // Memory-backed files keep 4,000 synced writes quick; the locking is the same.
  if (fs::is_directory("/dev/shm")) {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/dev/shm/torvex-catalog-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    shm_ = pattern;
    path_ = shm_ / "library.db";
    open();
  }
  constexpr int kThreads = 8;
  constexpr int kOps = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread works on ids of its own, so its steps on a clip happen in order and no other
      // thread can remove that clip in between. What the threads share is the one connection.
      const std::string mine = "t" + std::to_string(t);
      for (int i = 0; i < kOps; ++i) {
        bool ok = true;
        // Five steps make one round on one clip. Thread 0 stores t0-0 at i = 0, stars it at 1,
        // lists at 2, sets its thumbnail at 3 and removes it at 4. The next round does the same
        // with t0-5, but at i = 9 reads it instead, so that clip stays.
        switch (i % 5) {
          case 0:
            ok = lib_->upsert(sample_clip(mine + "-" + std::to_string(i))).has_value();
            break;
          case 1:
            ok = lib_->update_meta(mine + "-" + std::to_string(i - 1), {.starred = true})
                     .has_value();
            break;
          case 2:
            ok = lib_->list().has_value();
            break;
          case 3:
            ok = lib_->set_thumb_path(mine + "-" + std::to_string(i - 3), "/t").has_value();
            break;
          case 4:
            // Every other record is removed again.
            ok = (i % 10 == 4) ? lib_->remove(mine + "-" + std::to_string(i - 4)).has_value()
                               : lib_->get(mine + "-" + std::to_string(i - 4)).has_value();
            break;
        }
        // Threads only count failures, in an atomic, and the assertion waits until all have been
        // joined.
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto clips = lib_->list();
  ASSERT_TRUE(clips);
  // One clip remains from every ten steps: 8 * 500 / 10 = 400.
  EXPECT_EQ(clips->size(), static_cast<std::size_t>(kThreads * kOps / 10));
  for (const auto& c : *clips) {
    // Each remaining clip went through both changes, so a missing star or thumbnail would mean
    // that an update was lost between the threads.
    EXPECT_TRUE(c.starred) << c.id;
    EXPECT_EQ(c.thumb_path, "/t") << c.id;
  }
  EXPECT_EQ(RawDb(path_).column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace torvex::adapters::library
