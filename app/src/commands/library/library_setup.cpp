/*
 * Opens the clip catalog and registers it as `LibraryState`, trying the database file first and a
 * catalog in memory second. The overload without a path resolves the directory and hands over to
 * the one with a path; a failure in either ends in the same fallback, which logs the reason it was
 * given. A false result means both attempts failed and no state was registered.
 */
#include "app/src/commands/library/library_setup.h"

#include <memory>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/commands/library/library_state.h"
#include "core/src/log/log.h"
#include "platform/known_folders/known_folders.h"

namespace torvex::commands::library {
namespace {

constexpr std::string_view kLibrarySetupTarget = "torvex_desktop_lib::setup";

void install(app::AppHandle& app, std::shared_ptr<adapters::library::ClipLibrary> catalog) {
  app.states().manage(std::make_shared<LibraryState>(LibraryState{std::move(catalog)}));
}

// Clips saved now last only until exit, but recording and the library view
// keep working. Without even this catalog the run goes on without one.
bool use_in_memory_library(app::AppHandle& app, const InMemoryOpener& in_memory,
                           std::string_view reason) {
  // An empty `in_memory` picks SQLite's own in-memory catalog, since calling an empty
  // `std::function` would throw. The spelled-out result type converts that catalog to the
  // interface pointer, so both arms agree.
  auto memory =
      in_memory ? in_memory()
                : adapters::library::LibraryResult<std::shared_ptr<adapters::library::ClipLibrary>>(
                      adapters::library::SqliteClipLibrary::open_in_memory());
  if (!memory) {
    TORVEX_ERROR(kLibrarySetupTarget, "failed to open in-memory clip library fallback",
                 log::display("error", memory.error().message()), log::display("reason", reason));
    return false;
  }
  TORVEX_WARN(kLibrarySetupTarget, "using non-persistent in-memory clip library fallback",
              log::display("reason", reason));
  // Registered after the check above, so a `LibraryState` from here holds an opened catalog.
  install(app, std::move(*memory));
  return true;
}

}  // namespace

bool manage_clip_library(app::AppHandle& app, const std::filesystem::path& path,
                         const InMemoryOpener& in_memory) {
  auto opened = adapters::library::SqliteClipLibrary::open(path);
  if (opened) {
    install(app, std::move(*opened));
    return true;
  }
  TORVEX_ERROR(kLibrarySetupTarget, "failed to open clip library",
               log::display("error", opened.error().message()),
               log::display("path", path.string()));
  return use_in_memory_library(app, in_memory, "durable library database open failed");
}

bool manage_clip_library(app::AppHandle& app, const InMemoryOpener& in_memory) {
  auto dir = platform::known_folders::app_data_dir();
  if (!dir) {
    TORVEX_ERROR(kLibrarySetupTarget, "failed to resolve app data dir for clip library",
                 log::display("error", dir.error()));
    // With no directory there is no path to try, so the file attempt is skipped.
    return use_in_memory_library(app, in_memory, "app data directory resolution failed");
  }
  return manage_clip_library(app, *dir / "library.db", in_memory);
}

}  // namespace torvex::commands::library
