#pragma once
// The catalog half of the start-up step that opens the stores: `library.db`
// in the application-data directory, or an in-memory catalog when it cannot
// be opened, registered as `LibraryState`. Main thread, during setup.

#include <expected>
#include <filesystem>
#include <string>

#include "app/src/app/app_handle.h"

namespace torvex::commands::library {

/// Opens the catalog at `path` (or in memory, logging "failed to open clip
/// library") and registers it. Fails only when not even the in-memory catalog
/// opens.
std::expected<void, std::string> manage_clip_library(app::AppHandle& app,
                                                     const std::filesystem::path& path);

/// The same at `library.db` in the application-data directory.
std::expected<void, std::string> manage_clip_library(app::AppHandle& app);

}  // namespace torvex::commands::library
