#pragma once
// The catalog half of the start-up step that opens the stores: `library.db`
// in the application-data directory, or an in-memory catalog when it cannot
// be opened, registered as `LibraryState`. Main thread, during setup.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/app/app_handle.h"

namespace torvex::commands::library {

/// Opens the stand-in catalog of a run whose `library.db` is out of reach.
using InMemoryOpener = std::function<
    adapters::library::LibraryResult<std::shared_ptr<adapters::library::ClipLibrary>>()>;

/// Opens the catalog at `path` (or in memory, logging "failed to open clip
/// library") and registers it. False when not even the in-memory catalog
/// opens: the run goes on without a library (and without cloud sync).
bool manage_clip_library(app::AppHandle& app, const std::filesystem::path& path,
                         const InMemoryOpener& in_memory = {});

/// The same at `library.db` in the application-data directory.
bool manage_clip_library(app::AppHandle& app, const InMemoryOpener& in_memory = {});

}  // namespace torvex::commands::library
