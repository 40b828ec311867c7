#pragma once
// Test fixture of the storage commands: a temporary home, an in-memory
// catalog on a clock the test moves, and helpers that make clips and files.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/commands/library/library_state.h"
#include "app/src/records/rfc3339.h"
#include "platform/known_folders/known_folders.h"
#include "platform/sim/fs.h"

namespace torvex::commands::storage::testing {

class StorageTest : public library_testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto opened = adapters::library::SqliteClipLibrary::open_in_memory([this] { return now_; });
    ASSERT_TRUE(opened);
    library.library = *opened;
    adapters::recording::set_active_clips_dir(std::nullopt);
  }
  void TearDown() override {
    adapters::recording::set_active_clips_dir(std::nullopt);
    platform::sim::fs::reset();
    TempHome::TearDown();
  }

  std::filesystem::path registry_file() const {
    return *platform::known_folders::app_data_dir() / "storage-locations.json";
  }
  std::filesystem::path default_dir() const { return adapters::recording::default_clips_dir(); }

  /// Stores a clip with the given local path (none for a cloud-only clip).
  records::LibraryClip add_clip(std::string id, std::optional<std::string> local_path,
                                std::uint64_t size = 10) {
    records::LibraryClip c;
    c.id = std::move(id);
    c.title = "Clip " + c.id;
    c.source_name = "Game";
    c.codec = "h264";
    c.container = "mp4";
    c.size_bytes = size;
    c.created_at = now_;
    c.updated_at = now_;
    c.local_path = std::move(local_path);
    auto stored = library.library->upsert(c);
    EXPECT_TRUE(stored);
    return *stored;
  }

  void advance_clock(std::string_view rfc3339) { now_ = *records::parse_rfc3339(rfc3339); }

  commands::library::LibraryState library;

 private:
  json::TimeTuple now_ = *records::parse_rfc3339("2026-05-27T16:16:36Z");
};

}  // namespace torvex::commands::storage::testing
