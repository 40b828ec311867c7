#include "app/src/adapters/recording/clips_folders.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "platform/known_folders/known_folders.h"

namespace torvex::adapters::recording {
namespace {

struct Override {
  std::shared_mutex mutex;
  std::optional<std::filesystem::path> dir;  // guarded by mutex
};

Override& clips_override() {
  static Override instance;
  return instance;
}

bool has_readable_metadata(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::status(p, ec);
  return !ec;
}

}  // namespace

std::filesystem::path default_clips_dir() {
  std::filesystem::path base;
  if (const char* local = std::getenv("LOCALAPPDATA")) {
    base = local;
  } else if (auto temp = platform::known_folders::temp_dir()) {
    base = *temp;
  } else {
    base = "/tmp";
  }
  return base / "Torvexd" / "clips";
}

std::filesystem::path active_clips_dir() {
  auto& o = clips_override();
  {
    std::shared_lock lock(o.mutex);
    if (o.dir) {
      // A location on a drive that is gone falls back until the drive is back;
      // a folder not made yet on a present drive is still the target.
      for (std::filesystem::path p = *o.dir; !p.empty(); p = p.parent_path()) {
        if (has_readable_metadata(p)) return *o.dir;
        if (p == p.parent_path()) break;
      }
    }
  }
  return default_clips_dir();
}

void set_active_clips_dir(std::optional<std::filesystem::path> dir) {
  auto& o = clips_override();
  std::unique_lock lock(o.mutex);
  o.dir = std::move(dir);
}

}  // namespace torvex::adapters::recording
