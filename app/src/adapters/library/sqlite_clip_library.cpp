/*
 * Keeps the clip catalog in one SQLite table and turns its rows into `LibraryClip` records and
 * back. `open` and `open_in_memory` both go through `open_name`, which sets up the connection and
 * the schema before handing out the library. After that, operations borrow the connection through
 * `locked`; the setters share `change`, which loads a record, edits it, stamps it and writes it
 * within one such loan. Writes pass through `Binder`, reads through `RowReader` and
 * `read_clip_row`, and both depend on one fixed column order. Times are stored as text, so `list`
 * puts the rows in order of instant after reading them.
 */
#include "app/src/adapters/library/sqlite_clip_library.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/src/records/rfc3339.h"
#include "core/src/json/codec.h"
#include "platform/fs/fs.h"

namespace torvex::adapters::library {
namespace {

// NOMUTEX switches off SQLite's own lock on the connection, so two threads must not use it at
// once; this is why the operations reach it only through `locked`.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Runs at each open and leaves an existing table as it is, so a new column has to be added both
// here and in `kAddedColumns`. Lists of strings are kept as JSON text and times as RFC 3339 text.
constexpr std::string_view kCreateSchema = R"sql(
CREATE TABLE IF NOT EXISTS clips (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  source_name TEXT NOT NULL,
  duration_seconds INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  fps INTEGER NOT NULL,
  codec TEXT NOT NULL,
  container TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  starred INTEGER NOT NULL,
  tags TEXT NOT NULL,
  local_path TEXT,
  cloud_state TEXT NOT NULL,
  remote_clip_id TEXT,
  remote_key TEXT,
  share_url TEXT,
  share_expires_at TEXT,
  view_count INTEGER NOT NULL,
  thumb_path TEXT,
  thumb_url TEXT,
  audio_track_labels TEXT
);
CREATE INDEX IF NOT EXISTS idx_clips_created_at ON clips (created_at DESC);
)sql";

// Columns added after the first layout; older files gain them at open.
constexpr std::string_view kAddedColumns[] = {
    "ALTER TABLE clips ADD COLUMN remote_clip_id TEXT",
    "ALTER TABLE clips ADD COLUMN share_expires_at TEXT",
    "ALTER TABLE clips ADD COLUMN thumb_path TEXT",
    "ALTER TABLE clips ADD COLUMN thumb_url TEXT",
    "ALTER TABLE clips ADD COLUMN audio_track_labels TEXT",
};

// The order is a contract: `read_clip_row` reads these columns by index 0 to 23, `upsert_clip_row`
// binds them as ?1 to ?24, and `kScan` puts the rowid after them at index 24. A column added or
// moved here must be followed in all three.
#define TORVEX_CLIP_COLUMNS                                                                      \
  "id, title, source_name, duration_seconds, size_bytes, width, height, fps, codec, container, " \
  "created_at, updated_at, starred, tags, local_path, cloud_state, remote_clip_id, remote_key, " \
  "share_url, share_expires_at, view_count, thumb_path, thumb_url, audio_track_labels"

// REPLACE deletes the row with the same id and inserts a new one, so no old column value survives
// and the rowid may change.
constexpr std::string_view kUpsert =
    "INSERT OR REPLACE INTO clips (" TORVEX_CLIP_COLUMNS
    ")\n VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22, ?23, ?24)";
// This compares texts, not instants: a time ending in T12:00:00+02:00 comes before T11:00:00Z of
// the same day, though it is an hour older. `list` corrects that afterwards.
constexpr std::string_view kList =
    "SELECT " TORVEX_CLIP_COLUMNS " FROM clips ORDER BY created_at DESC";
constexpr std::string_view kCount = "SELECT count(*) FROM clips";
// The listing's order from the index alone, and the rows in the table's own
// order: reading them through the index visits the table's pages at random,
// which a library larger than the page cache pays for with every row.
constexpr std::string_view kListOrder = "SELECT rowid FROM clips ORDER BY created_at DESC";
// The rowid comes last so that the clip columns keep the indexes `read_clip_row` expects. `each`
// relies on this scan running in rowid order.
constexpr std::string_view kScan = "SELECT " TORVEX_CLIP_COLUMNS ", rowid FROM clips";
constexpr std::string_view kSelectById = "SELECT " TORVEX_CLIP_COLUMNS " FROM clips WHERE id = ?1";
// The updates write only the columns their operation owns, plus `updated_at`, so the rest of the
// row stays as stored.
constexpr std::string_view kUpdateMeta =
    "UPDATE clips SET title = ?1, starred = ?2, tags = ?3, updated_at = ?4 WHERE id = ?5";
constexpr std::string_view kDelete = "DELETE FROM clips WHERE id = ?1";
constexpr std::string_view kSetCloudState =
    "UPDATE clips\n SET cloud_state = ?1, remote_clip_id = ?2, remote_key = ?3, thumb_url = ?4, "
    "updated_at = ?5\n WHERE id = ?6";
constexpr std::string_view kSetThumbPath =
    "UPDATE clips SET thumb_path = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kSetLocalPath =
    "UPDATE clips SET local_path = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kSetShare =
    "UPDATE clips SET share_url = ?1, share_expires_at = ?2, updated_at = ?3 WHERE id = ?4";

#undef TORVEX_CLIP_COLUMNS

using Error = std::unexpected<LibraryError>;

Error backend(std::string message) { return Error(LibraryError::backend(std::move(message))); }

template <typename T>
LibraryResult<T> lift(std::expected<T, std::string> r) {
  if (!r) return backend(std::move(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Most rows hold no tags or labels; skip the parser for them.
std::expected<std::vector<std::string>, std::string> parse_string_list(std::string_view text) {
  if (text == "[]") return std::vector<std::string>{};
  return json::from_text<std::vector<std::string>>(text);
}

std::string string_list_text(const std::vector<std::string>& list) {
  // A list of strings always writes; only paths can fail to.
  return json::to_text(list).value_or("[]");
}

std::string_view type_name(Statement::Type type) {
  // There is no default case, so a compiler that checks enum switches can point out a type added
  // later.
  switch (type) {
    case Statement::Type::Integer:
      return "integer";
    case Statement::Type::Float:
      return "real";
    case Statement::Type::Text:
      return "text";
    case Statement::Type::Blob:
      return "blob";
    case Statement::Type::Null:
      break;
  }
  return "null";
}

// Reads the columns of one row of a SELECT of the 24 columns.
class RowReader {
 public:
  // Holds only a reference: the statement must outlive the reader, and the methods speak of
  // whichever row it stands on now.
  explicit RowReader(const Statement& stmt) : stmt_(stmt) {}

  /// Valid until the statement steps on.
  std::expected<std::string_view, std::string> text_view(int col) const {
    // The type is checked before the value is fetched because SQLite would otherwise quietly
    // convert, for example a stored 30 into the text `30`.
    auto type = stmt_.column_type(col);
    if (type != Statement::Type::Text) return std::unexpected(wrong_type(col, type, "text"));
    return stmt_.column_text(col);
  }

  // Copies the text, so unlike the view it outlives the next step.
  std::expected<std::string, std::string> text(int col) const {
    auto t = text_view(col);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::string(*t);
  }

  std::expected<std::optional<std::string_view>, std::string> optional_text_view(int col) const {
    // Only NULL counts as absent; a number or blob in an optional column is still an error from
    // `text_view`.
    if (stmt_.column_type(col) == Statement::Type::Null) return std::nullopt;
    auto t = text_view(col);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<std::string_view>(*t);
  }

  std::expected<std::optional<std::string>, std::string> optional_text(int col) const {
    auto t = optional_text_view(col);
    if (!t) return std::unexpected(std::move(t.error()));
    if (!*t) return std::nullopt;
    return std::optional<std::string>(std::string(**t));
  }

  // Both bounds are inclusive. The type check comes first, since SQLite would read a text or NULL
  // as some integer rather than fail.
  std::expected<std::int64_t, std::string> integer(int col, std::int64_t min,
                                                   std::int64_t max) const {
    auto type = stmt_.column_type(col);
    if (type != Statement::Type::Integer) return std::unexpected(wrong_type(col, type, "integer"));
    const std::int64_t v = stmt_.column_int64(col);
    if (v < min || v > max) {
      return std::unexpected(fmt::format("column `{}` (index {}): integer {} is out of range",
                                         stmt_.column_name(col), col, v));
    }
    return v;
  }

  std::expected<std::uint32_t, std::string> u32(int col) const {
    // With these bounds the cast below loses nothing: 4294967295 passes, while 4294967296 and -1
    // are errors.
    auto v = integer(col, 0, std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::uint32_t>(*v);
  }

  // Names the column both ways, so a NULL frame rate reads "column `fps` (index 7): invalid type
  // null, expected integer".
  std::string fault(int col, std::string_view detail) const {
    return fmt::format("column `{}` (index {}): {}", stmt_.column_name(col), col, detail);
  }

 private:
  std::string wrong_type(int col, Statement::Type found, std::string_view expected) const {
    return fault(col, fmt::format("invalid type {}, expected {}", type_name(found), expected));
  }

  const Statement& stmt_;
};

// The caller has already fetched the text; `col` serves only to name the column in the error.
std::expected<json::TimeTuple, std::string> parse_time(const RowReader& row, int col,
                                                       std::string_view text) {
  auto time = records::parse_rfc3339(text);
  if (!time)
    return std::unexpected(row.fault(col, fmt::format("`{}` is not an RFC 3339 date-time", text)));
  return *time;
}

// Fills `clip` in place: a listing builds each record where it will stay.
std::expected<void, std::string> read_clip_row(const Statement& stmt, LibraryClip& clip) {
  // On failure `clip` is left partly filled, so callers must drop it, as the three here do.
  RowReader row(stmt);
// Evaluates `expr` once, then either returns its error from the enclosing function or moves its
// value into `target`. The do-while makes it a single statement, which lets it follow an `if`
// without braces, as it does for the share expiry.
#define TRY(target, expr)                                    \
  do {                                                       \
    auto torvex_v = (expr);                                  \
    if (!torvex_v) return std::unexpected(torvex_v.error()); \
    target = std::move(*torvex_v);                           \
  } while (false)

  // These views point into the statement's current row. They stay valid to the end because nothing
  // in this function steps the statement.
  std::string_view created_text, updated_text, tags_text, cloud_text;
  std::int64_t starred = 0;
  TRY(created_text, row.text_view(10));
  TRY(updated_text, row.text_view(11));
  TRY(starred, row.integer(12, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()));
  // Any integer other than zero means starred, although the writers here store just 0 or 1.
  clip.starred = starred != 0;
  TRY(tags_text, row.text_view(13));
  TRY(cloud_text, row.text_view(15));

  auto tags = parse_string_list(tags_text);
  // Unlike the labels below, a tag list that cannot be parsed fails the whole row.
  if (!tags) return std::unexpected(row.fault(13, tags.error()));
  clip.tags = std::move(*tags);

  // Labels written by older versions may be missing or malformed; a clip is
  // still worth listing without them.
  std::optional<std::string_view> labels_text;
  TRY(labels_text, row.optional_text_view(23));
  if (labels_text) {
    auto labels = parse_string_list(*labels_text);
    // A parse error is dropped here and the record keeps the empty list it started with.
    if (labels) clip.audio_track_labels = std::move(*labels);
  }

  auto cloud = json::enum_from_text<records::CloudState>(cloud_text);
  if (!cloud) {
    return std::unexpected(row.fault(
        15, fmt::format("unknown cloud state `{}`, expected one of `none`, `uploading`, `synced`",
                        cloud_text)));
  }
  clip.cloud_state = *cloud;

  TRY(clip.id, row.text(0));
  TRY(clip.title, row.text(1));
  TRY(clip.source_name, row.text(2));
  TRY(clip.duration_seconds, row.u32(3));
  std::int64_t size = 0;
  // The upper bound matches what `Binder::unsigned64` agrees to store, and the lower one keeps the
  // cast to unsigned from turning a negative size into a huge one.
  TRY(size, row.integer(4, 0, std::numeric_limits<std::int64_t>::max()));
  clip.size_bytes = static_cast<std::uint64_t>(size);
  TRY(clip.width, row.u32(5));
  TRY(clip.height, row.u32(6));
  TRY(clip.fps, row.u32(7));
  TRY(clip.codec, row.text(8));
  TRY(clip.container, row.text(9));
  TRY(clip.created_at, parse_time(row, 10, created_text));
  TRY(clip.updated_at, parse_time(row, 11, updated_text));
  TRY(clip.local_path, row.optional_text(14));
  TRY(clip.remote_clip_id, row.optional_text(16));
  TRY(clip.remote_key, row.optional_text(17));
  TRY(clip.share_url, row.optional_text(18));
  std::optional<std::string_view> expires_text;
  TRY(expires_text, row.optional_text_view(19));
  // A NULL leaves the field untouched, so the record passed in must be a fresh one for the expiry
  // to come out empty.
  if (expires_text) TRY(clip.share_expires_at, parse_time(row, 19, *expires_text));
  TRY(clip.view_count, row.u32(20));
  TRY(clip.thumb_path, row.optional_text(21));
  TRY(clip.thumb_url, row.optional_text(22));
#undef TRY
  return {};
}

// The number of rows; only a capacity hint, so a failure gives none.
std::optional<std::size_t> count_clips(Database& db) {
  auto stmt = db.prepare(kCount);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  const std::int64_t n = stmt->column_int64(0);
  // Cast to an unsigned size, a negative number would ask the caller to reserve an enormous
  // vector.
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// Has three outcomes: an error, an empty optional for an unknown id, or the record. It takes the
// borrowed connection rather than borrowing it itself, so `change` and `remove` can look up and
// write within one loan.
LibraryResult<std::optional<LibraryClip>> select_clip_by_id(Database& db, std::string_view id) {
  auto stmt = db.prepare(kSelectById);
  if (!stmt) return backend(std::move(stmt.error()));
  if (auto b = stmt->bind_text(1, id); !b) return backend(std::move(b.error()));
  // One step is enough, because `id` is the primary key and can match at most one row.
  auto row = stmt->step();
  if (!row) return backend(std::move(row.error()));
  if (!*row) return std::optional<LibraryClip>{};
  std::optional<LibraryClip> clip(std::in_place);
  if (auto r = read_clip_row(*stmt, *clip); !r) return backend(std::move(r.error()));
  return clip;
}

// Binds each value in turn; the first failure is kept and later binds skipped.
class Binder {
 public:
  explicit Binder(Statement& stmt) : stmt_(stmt) {}

  Binder& text(std::string_view v) {
    return run([&](int i) { return stmt_.bind_text(i, v); });
  }
  Binder& opt_text(const std::optional<std::string>& v) {
    return run([&](int i) { return stmt_.bind_optional_text(i, v); });
  }
  Binder& integer(std::int64_t v) {
    return run([&](int i) { return stmt_.bind_int64(i, v); });
  }
  Binder& unsigned64(std::uint64_t v, std::string_view field) {
    // SQLite integers are signed 64-bit, so 9223372036854775807 is the largest size that fits. One
    // more would wrap to a negative number, which `read_clip_row` refuses.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      if (error_.empty()) {
        error_ = fmt::format("`{}` value {} is too large to store (at most {})", field, v,
                             std::numeric_limits<std::int64_t>::max());
      }
      ++index_;
      return *this;
    }
    return integer(static_cast<std::int64_t>(v));
  }
  Binder& time(const json::TimeTuple& t) {
    // Leaving early keeps the first error: without this, a bad time later in the chain would
    // overwrite it.
    if (!error_.empty()) return skip();
    auto text = timestamp_db_text(t);
    if (!text) {
      error_ = std::move(text.error());
      return skip();
    }
    // `this->` is needed because the local variable hides the method of the same name.
    return this->text(*text);
  }
  Binder& opt_time(const std::optional<json::TimeTuple>& t) {
    // An absent time still takes up its parameter, bound as NULL, so the values after it keep
    // their numbers.
    if (t) return time(*t);
    return run([&](int i) { return stmt_.bind_null(i); });
  }

  // Must be checked before the statement is stepped, since SQLite treats a parameter that was
  // never bound as NULL.
  LibraryResult<void> result() const {
    if (error_.empty()) return {};
    return backend(error_);
  }

 private:
  template <typename F>
  Binder& run(F&& bind) {
    // The number is taken even when the bind is skipped, so the index always equals the count of
    // values given so far.
    const int i = ++index_;
    if (error_.empty()) {
      if (auto r = bind(i); !r) error_ = std::move(r.error());
    }
    return *this;
  }
  Binder& skip() {
    ++index_;
    return *this;
  }

  Statement& stmt_;
  // SQL parameters count from 1 and the index is raised before use, so the first call binds ?1.
  // The order of the calls must therefore follow the numbering in the SQL.
  int index_ = 0;
  std::string error_;
};

// A statement does its work only when stepped, so this is what carries out the writes. Any rows it
// returns are passed over.
LibraryResult<void> run_to_end(Statement& stmt) {
  while (true) {
    auto row = stmt.step();
    if (!row) return backend(std::move(row.error()));
    if (!*row) return {};
  }
}

// Binds one value for each of the 24 columns, in the order of the column list. A bind that fails
// returns before the statement runs, so a record that cannot be stored leaves the old row in
// place.
LibraryResult<void> upsert_clip_row(Database& db, const LibraryClip& c) {
  auto stmt = db.prepare(kUpsert);
  if (!stmt) return backend(std::move(stmt.error()));
  Binder b(*stmt);
  b.text(c.id)
      .text(c.title)
      .text(c.source_name)
      .integer(c.duration_seconds)
      .unsigned64(c.size_bytes, "size_bytes")
      .integer(c.width)
      .integer(c.height)
      .integer(c.fps)
      .text(c.codec)
      .text(c.container)
      .time(c.created_at)
      .time(c.updated_at)
      .integer(c.starred ? 1 : 0)
      .text(string_list_text(c.tags))
      .opt_text(c.local_path)
      .text(json::wire_text(c.cloud_state))
      .opt_text(c.remote_clip_id)
      .opt_text(c.remote_key)
      .opt_text(c.share_url)
      .opt_time(c.share_expires_at)
      .integer(c.view_count)
      .opt_text(c.thumb_path)
      .opt_text(c.thumb_url)
      .text(string_list_text(c.audio_track_labels));
  if (auto r = b.result(); !r) return r;
  return run_to_end(*stmt);
}

// Newest instant first; rows at the same instant keep the stored order.
bool newer(const LibraryClip& a, const LibraryClip& b) {
  // Equal instants give false in both directions, the strict order that the standard sorting
  // algorithms require.
  return newer_clip(a.created_at, b.created_at);
}

// Sorts small keys and moves each record once: records are large.
void sort_newest_first(std::vector<LibraryClip>& clips) {
  struct Key {
    std::int64_t seconds;
    std::uint32_t nanosecond;
    std::size_t index;
  };
  // For instants 5, 9, 5 in slots 0, 1, 2 the sorted keys carry indexes 1, 0, 2: the newest comes
  // first and the two equal ones stay as they were.
  std::vector<Key> keys;
  keys.reserve(clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    keys.push_back({clips[i].created_at.unix_seconds(), clips[i].created_at.nanosecond, i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    // Must agree with `newer_clip`, by which `list` decides whether to sort at all.
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanosecond > b.nanosecond;
  });
  std::vector<LibraryClip> sorted;
  sorted.reserve(clips.size());
  // Each index occurs exactly once, so no record is read after it has been moved from.
  for (const Key& k : keys) sorted.push_back(std::move(clips[k.index]));
  clips = std::move(sorted);
}

}  // namespace

// This is the wall clock, which can be set back, so a later stamp is not sure to be greater than
// an earlier one.
json::TimeTuple utc_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return json::TimeTuple::from_unix_nanos(ns);
}

// A stored time that `parse_time` cannot read back would fail the whole listing, so one that RFC
// 3339 cannot express is refused before it is written.
std::expected<std::string, std::string> timestamp_db_text(const json::TimeTuple& t) {
  // RFC 3339 gives the year exactly four digits: 9999 passes, 10000 does not.
  if (t.year < 0 || t.year > 9999) {
    return std::unexpected(
        fmt::format("timestamp cannot be written as RFC 3339: year {} is outside 0..9999", t.year));
  }
  // The format has no place for seconds in an offset: +05:30 passes and +05:30:15 is refused. The
  // message shows the sign once, on the hours, so parts of -5, -30 and -15 read -5:30:15.
  if (std::abs(t.offset_hours) > 23 || t.offset_seconds != 0) {
    return std::unexpected(fmt::format(
        "timestamp cannot be written as RFC 3339: UTC offset {:+}:{:02}:{:02} is not whole minutes "
        "within 23 hours",
        t.offset_hours, std::abs(t.offset_minutes), std::abs(t.offset_seconds)));
  }
  return records::format_timestamp_text(t);
}

// Only takes over the connection; `open_name` creates the schema after this, so a library should
// come from one of the open functions.
SqliteClipLibrary::SqliteClipLibrary(Database db, Now now)
    : connection_("library connection", std::move(db)), now_(std::move(now)) {}

LibraryResult<std::shared_ptr<SqliteClipLibrary>> SqliteClipLibrary::open(
    const std::filesystem::path& path, Now now, std::chrono::milliseconds busy_timeout) {
  // A bare file name has no parent, and then there is no folder to create.
  if (path.has_parent_path()) {
    // The library's folder is the application's data folder: the user's only.
    if (auto made = platform::fs::create_private_folders(path.parent_path()); !made) {
      return backend(std::error_code(made.error().code, std::generic_category()).message());
    }
  }
  return open_name(path.string(), std::move(now), busy_timeout);
}

LibraryResult<std::shared_ptr<SqliteClipLibrary>> SqliteClipLibrary::open_in_memory(Now now) {
  // SQLite keeps a database of this name in memory, private to the connection and gone when it
  // closes. No folder is needed, so `open` is bypassed.
  return open_name(":memory:", std::move(now), kBusyTimeout);
}

LibraryResult<std::shared_ptr<SqliteClipLibrary>> SqliteClipLibrary::open_name(
    const std::string& name, Now now, std::chrono::milliseconds busy_timeout) {
  // The settings below belong to the connection and are made at each open. A negative cache size
  // counts KiB, so -32768 allows 32 MiB, while the mapping size is in bytes, here 1 GiB.
  auto db = Database::open(name, kOpenFlags);
  if (!db) return backend(std::move(db.error()));
  // A page cache that holds a large library whole, so listing it again
  // reads no file pages; it only grows as pages are used.
  if (auto r = db->exec("PRAGMA cache_size = -32768"); !r) return backend(std::move(r.error()));
  // Past the cache (a library of 100,000 clips is about 60 MiB), pages are
  // read in place from a mapping rather than copied in again on each list.
  if (auto r = db->exec("PRAGMA mmap_size = 1073741824"); !r) return backend(std::move(r.error()));
  // Set ahead of the schema work, so that start-up too waits for a lock held by another connection
  // instead of failing at once.
  if (auto r = db->set_busy_timeout(static_cast<int>(busy_timeout.count())); !r)
    return backend(std::move(r.error()));
  auto library = std::make_shared<SqliteClipLibrary>(std::move(*db), std::move(now));
  auto schema = library->locked<void>([](Database& conn) -> LibraryResult<void> {
    // The table must exist before the ALTER statements run. On a new file it already has every
    // added column, so each of them then ends in the duplicate name let through below.
    if (auto r = conn.exec(std::string(kCreateSchema)); !r) return backend(std::move(r.error()));
    // Each column is tried by itself, so a file that has some of them gains just the missing ones.
    for (auto statement : kAddedColumns) {
      auto r = conn.exec(std::string(statement));
      // The column being there already is the usual case after the first start.
      if (!r && r.error().find("duplicate column name") == std::string::npos) {
        return backend(std::move(r.error()));
      }
    }
    return {};
  });
  if (!schema) return std::unexpected(std::move(schema.error()));
  return library;
}

// Failures come in two layers. One from `with` itself is plain text and becomes a backend error,
// while the result of `fn` passes through unchanged, so a NotFound keeps its kind.
template <typename T, typename F>
LibraryResult<T> SqliteClipLibrary::locked(F&& fn) {
  auto r = connection_.with([&](Database& db) -> LibraryResult<T> { return fn(db); });
  if (!r) return backend(std::move(r.error()));
  return std::move(*r);
}

// Loads, edits and writes within a single loan of the connection, so no other operation of this
// library can slip in between and have its change lost. `apply` edits the record in memory and
// `write` stores it. `write` must cover each field `apply` touches, because the record returned is
// the one in memory, not one read back.
template <typename Apply, typename Write>
LibraryResult<LibraryClip> SqliteClipLibrary::change(std::string_view id, Apply&& apply,
                                                     Write&& write) {
  return locked<LibraryClip>([&](Database& db) -> LibraryResult<LibraryClip> {
    auto loaded = select_clip_by_id(db, id);
    // The whole row has to be readable, so even a setter for one column fails on a row with a
    // malformed time or tag list.
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return Error(LibraryError::not_found(std::string(id)));
    LibraryClip clip = std::move(**loaded);
    apply(clip);
    // Stamped after `apply`, so that an edit cannot override it, and before `write`, which stores
    // it.
    clip.updated_at = now_();
    if (auto r = write(db, clip); !r) return std::unexpected(std::move(r.error()));
    return clip;
  });
}

LibraryResult<LibraryClip> SqliteClipLibrary::insert_recording(const records::SavedClip& saved) {
  // The clock is read before the connection is borrowed, so a call that has to wait carries the
  // time it was made, not the time it was stored.
  LibraryClip clip = from_recording(saved, now_());
  return locked<LibraryClip>([&](Database& db) -> LibraryResult<LibraryClip> {
    if (auto r = upsert_clip_row(db, clip); !r) return std::unexpected(std::move(r.error()));
    return clip;
  });
}

// Does not stamp `updated_at`, unlike the setters; the caller's value is stored as it stands.
LibraryResult<LibraryClip> SqliteClipLibrary::upsert(const LibraryClip& clip) {
  return locked<LibraryClip>([&](Database& db) -> LibraryResult<LibraryClip> {
    if (auto r = upsert_clip_row(db, clip); !r) return std::unexpected(std::move(r.error()));
    return clip;
  });
}

LibraryResult<std::vector<LibraryClip>> SqliteClipLibrary::list() {
  // Only the reading happens on the borrowed connection. The order check and the sort work on the
  // finished vector after the connection is given back.
  auto clips = locked<std::vector<LibraryClip>>(
      [&](Database& db) -> LibraryResult<std::vector<LibraryClip>> {
        std::vector<LibraryClip> out;
        // Records are large: growing the list by doubling moves each several times.
        if (auto count = count_clips(db); count) out.reserve(*count);
        auto stmt = db.prepare(kList);
        if (!stmt) return backend(std::move(stmt.error()));
        while (true) {
          auto row = stmt->step();
          if (!row) return backend(std::move(row.error()));
          if (!*row) break;
          // The record joins the vector before it is filled. If reading fails, the whole vector is
          // dropped with it, so no half-filled clip gets out.
          if (auto r = read_clip_row(*stmt, out.emplace_back()); !r) {
            return backend(std::move(r.error()));
          }
        }
        return out;
      });
  // The index orders the stored texts byte by byte, which is not time order
  // across UTC offsets or fraction lengths; order by the instant itself.
  if (clips && !std::is_sorted(clips->begin(), clips->end(), newer)) sort_newest_first(*clips);
  return clips;
}

// Works in two passes: the first numbers the rowids in listing order, the second scans the table
// and looks up each row's number. Memory holds two integers per row and one record at a time.
// `visit` runs while the connection is borrowed and the transaction is open, so it should be
// brief.
LibraryResult<void> SqliteClipLibrary::each(const Visit& visit) {
  return locked<void>([&](Database& db) -> LibraryResult<void> {
    // One read transaction, so both passes see the same rows.
    if (auto r = db.exec("BEGIN"); !r) return backend(std::move(r.error()));
    // The lambda gathers its returns in one spot, so the transaction is closed once for all of
    // them, after both statements have been destroyed.
    auto walked = [&]() -> LibraryResult<void> {
      struct Place {
        std::int64_t rowid;
        std::size_t place;
      };
      std::vector<Place> places;
      if (auto count = count_clips(db); count) places.reserve(*count);
      auto order = db.prepare(kListOrder);
      if (!order) return backend(std::move(order.error()));
      while (true) {
        auto row = order->step();
        if (!row) return backend(std::move(row.error()));
        if (!*row) break;
        // The size is read before the element is added, so the first row gets place 0.
        places.push_back({order->column_int64(0), places.size()});
      }
      // If the listing order is rowids 7, 3, 5, their places are 0, 1, 2. Sorted by rowid this
      // gives 3 with place 1, 5 with place 2 and 7 with place 0, the order in which the scan meets
      // them.
      std::sort(places.begin(), places.end(),
                [](const Place& a, const Place& b) { return a.rowid < b.rowid; });
      auto stmt = db.prepare(kScan);
      if (!stmt) return backend(std::move(stmt.error()));
      auto next = places.begin();
      while (true) {
        auto row = stmt->step();
        if (!row) return backend(std::move(row.error()));
        if (!*row) return {};
        // A new record for each row: `read_clip_row` leaves missing labels and expiry untouched,
        // so a reused one would carry them over from the row before.
        LibraryClip clip;
        // An unreadable row ends the walk here, but the clips before it have already been visited.
        if (auto r = read_clip_row(*stmt, clip); !r) return backend(std::move(r.error()));
        // Both in rowid order: one walk matches every row to its place.
        const std::int64_t rowid = stmt->column_int64(24);
        while (next != places.end() && next->rowid < rowid) ++next;
        // A row without a match would get the number of places, one past the last, and so sort
        // behind the others at its instant.
        visit(clip, next != places.end() && next->rowid == rowid ? next->place : places.size());
      }
    }();
    (void)db.exec(walked ? "COMMIT" : "ROLLBACK");
    // The caller gets the outcome of the walk, whatever the closing statement answered; the
    // transaction only read, so nothing depends on it.
    return walked;
  });
}

LibraryResult<std::optional<LibraryClip>> SqliteClipLibrary::get(std::string_view id) {
  return locked<std::optional<LibraryClip>>(
      [&](Database& db) { return select_clip_by_id(db, id); });
}

LibraryResult<LibraryClip> SqliteClipLibrary::update_meta(std::string_view id,
                                                          const ClipMetaUpdate& update) {
  return change(
      id,
      [&](LibraryClip& clip) {
        // An absent member keeps the loaded value. The statement then writes all three columns
        // back, which lets one fixed SQL text serve every combination.
        if (update.title) clip.title = *update.title;
        if (update.starred) clip.starred = *update.starred;
        if (update.tags) clip.tags = *update.tags;
      },
      [&](Database& db, const LibraryClip& clip) -> LibraryResult<void> {
        auto stmt = db.prepare(kUpdateMeta);
        if (!stmt) return backend(std::move(stmt.error()));
        Binder b(*stmt);
        b.text(clip.title)
            .integer(clip.starred ? 1 : 0)
            .text(string_list_text(clip.tags))
            .time(clip.updated_at)
            .text(id);
        if (auto r = b.result(); !r) return r;
        return run_to_end(*stmt);
      });
}

LibraryResult<std::optional<LibraryClip>> SqliteClipLibrary::remove(std::string_view id) {
  return locked<std::optional<LibraryClip>>(
      [&](Database& db) -> LibraryResult<std::optional<LibraryClip>> {
        // The record is read first because it is the return value, so a row that cannot be read is
        // not deleted either.
        auto loaded = select_clip_by_id(db, id);
        // Passes on both the error and the empty result, leaving the table unchanged.
        if (!loaded || !*loaded) return loaded;
        auto stmt = db.prepare(kDelete);
        if (!stmt) return backend(std::move(stmt.error()));
        if (auto b = stmt->bind_text(1, id); !b) return backend(std::move(b.error()));
        if (auto r = run_to_end(*stmt); !r) return std::unexpected(std::move(r.error()));
        return loaded;
      });
}

LibraryResult<LibraryClip> SqliteClipLibrary::set_cloud_state(
    std::string_view id, CloudState state, std::optional<std::string> remote_clip_id,
    std::optional<std::string> remote_key, std::optional<std::string> thumb_url) {
  return change(
      id,
      [&](LibraryClip& clip) {
        clip.cloud_state = state;
        // Moving out of the parameters is fine because `change` calls this at most once. An empty
        // optional overwrites the stored value, so a caller who wants to keep a key or address
        // must pass it again.
        clip.remote_clip_id = std::move(remote_clip_id);
        clip.remote_key = std::move(remote_key);
        clip.thumb_url = std::move(thumb_url);
      },
      [&](Database& db, const LibraryClip& clip) -> LibraryResult<void> {
        auto stmt = db.prepare(kSetCloudState);
        if (!stmt) return backend(std::move(stmt.error()));
        Binder b(*stmt);
        // Must be a text that `read_clip_row` recognises as a cloud state, or the row could not be
        // listed again.
        b.text(json::wire_text(clip.cloud_state))
            .opt_text(clip.remote_clip_id)
            .opt_text(clip.remote_key)
            .opt_text(clip.thumb_url)
            .time(clip.updated_at)
            .text(id);
        if (auto r = b.result(); !r) return r;
        return run_to_end(*stmt);
      });
}

LibraryResult<LibraryClip> SqliteClipLibrary::set_thumb_path(
    std::string_view id, std::optional<std::string> thumb_path) {
  return change(
      id, [&](LibraryClip& clip) { clip.thumb_path = std::move(thumb_path); },
      [&](Database& db, const LibraryClip& clip) -> LibraryResult<void> {
        auto stmt = db.prepare(kSetThumbPath);
        if (!stmt) return backend(std::move(stmt.error()));
        Binder b(*stmt);
        b.opt_text(clip.thumb_path).time(clip.updated_at).text(id);
        if (auto r = b.result(); !r) return r;
        return run_to_end(*stmt);
      });
}

// Changes only the path on record; no file is moved, checked or deleted here.
LibraryResult<LibraryClip> SqliteClipLibrary::set_local_path(
    std::string_view id, std::optional<std::string> local_path) {
  return change(
      id, [&](LibraryClip& clip) { clip.local_path = std::move(local_path); },
      [&](Database& db, const LibraryClip& clip) -> LibraryResult<void> {
        auto stmt = db.prepare(kSetLocalPath);
        if (!stmt) return backend(std::move(stmt.error()));
        Binder b(*stmt);
        b.opt_text(clip.local_path).time(clip.updated_at).text(id);
        if (auto r = b.result(); !r) return r;
        return run_to_end(*stmt);
      });
}

LibraryResult<LibraryClip> SqliteClipLibrary::set_share(
    std::string_view id, std::optional<std::string> share_url,
    std::optional<json::TimeTuple> share_expires_at) {
  return change(
      id,
      [&](LibraryClip& clip) {
        clip.share_url = std::move(share_url);
        clip.share_expires_at = share_expires_at;
      },
      [&](Database& db, const LibraryClip& clip) -> LibraryResult<void> {
        auto stmt = db.prepare(kSetShare);
        if (!stmt) return backend(std::move(stmt.error()));
        Binder b(*stmt);
        // The expiry is ?2 whether or not it is present. One that cannot be written as text stops
        // the update before it runs, so the old link and expiry stay together.
        b.opt_text(clip.share_url).opt_time(clip.share_expires_at).time(clip.updated_at).text(id);
        if (auto r = b.result(); !r) return r;
        return run_to_end(*stmt);
      });
}

}  // namespace torvex::adapters::library
