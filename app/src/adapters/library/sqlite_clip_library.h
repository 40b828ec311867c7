#pragma once
// The clip catalog on SQLite: one connection behind the library connection
// lock, table `clips` and its index, migrated forward at open. Every value is
// bound; no text from a record is ever part of a statement.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/adapters/library/sqlite_db.h"
#include "core/src/base/poison_lock.h"

namespace torvex::adapters::library {

/// The current time in UTC.
json::TimeTuple utc_now();

/// RFC 3339 text of a stored timestamp; an error for a time that has none
/// (year outside 0..9999, offset beyond 23 hours or with seconds).
std::expected<std::string, std::string> timestamp_db_text(const json::TimeTuple& time);

class SqliteClipLibrary final : public ClipLibrary {
 public:
  /// Where `updated_at` comes from; tests pass a fixed clock.
  using Now = std::function<json::TimeTuple()>;

  /// How long a statement waits for another connection's lock on the file.
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  /// Opens (creating folders and file as needed) and migrates `path`.
  static LibraryResult<std::shared_ptr<SqliteClipLibrary>> open(
      const std::filesystem::path& path, Now now = utc_now,
      std::chrono::milliseconds busy_timeout = kBusyTimeout);
  /// The same catalog on a private in-memory database, empty at each start.
  static LibraryResult<std::shared_ptr<SqliteClipLibrary>> open_in_memory(Now now = utc_now);

  SqliteClipLibrary(Database db, Now now);

  LibraryResult<LibraryClip> insert_recording(const records::SavedClip& saved) override;
  LibraryResult<LibraryClip> upsert(const LibraryClip& clip) override;
  LibraryResult<std::vector<LibraryClip>> list() override;
  LibraryResult<void> each(const Visit& visit) override;
  LibraryResult<std::optional<LibraryClip>> get(std::string_view id) override;
  LibraryResult<LibraryClip> update_meta(std::string_view id,
                                         const ClipMetaUpdate& update) override;
  LibraryResult<std::optional<LibraryClip>> remove(std::string_view id) override;
  LibraryResult<LibraryClip> set_cloud_state(std::string_view id, CloudState state,
                                             std::optional<std::string> remote_clip_id,
                                             std::optional<std::string> remote_key,
                                             std::optional<std::string> thumb_url) override;
  LibraryResult<LibraryClip> set_thumb_path(std::string_view id,
                                            std::optional<std::string> thumb_path) override;
  LibraryResult<LibraryClip> set_local_path(std::string_view id,
                                            std::optional<std::string> local_path) override;
  LibraryResult<LibraryClip> set_share(std::string_view id, std::optional<std::string> share_url,
                                       std::optional<json::TimeTuple> share_expires_at) override;

 private:
  static LibraryResult<std::shared_ptr<SqliteClipLibrary>> open_name(
      const std::string& name, Now now, std::chrono::milliseconds busy_timeout);
  /// Runs `fn(Database&)` (returning LibraryResult<T>) under the lock.
  template <typename T, typename F>
  LibraryResult<T> locked(F&& fn);
  /// Loads, changes with `apply`, stamps `updated_at` and writes back with
  /// `write`, all under one hold of the lock.
  template <typename Apply, typename Write>
  LibraryResult<LibraryClip> change(std::string_view id, Apply&& apply, Write&& write);

  base::PoisonLock<Database> connection_;
  Now now_;
};

}  // namespace torvex::adapters::library
