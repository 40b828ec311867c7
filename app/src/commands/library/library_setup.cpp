#include "app/src/commands/library/library_setup.h"

#include <memory>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/commands/library/library_state.h"
#include "core/src/log/log.h"
#include "platform/known_folders/known_folders.h"

namespace torvex::commands::library {
namespace {

constexpr std::string_view kLibrarySetupTarget = "torvex_desktop_lib::setup";

std::expected<void, std::string> manage_in_memory(app::AppHandle& app) {
  auto memory = adapters::library::SqliteClipLibrary::open_in_memory();
  if (!memory) return std::unexpected(memory.error().message());
  app.states().manage(std::make_shared<LibraryState>(LibraryState{std::move(*memory)}));
  return {};
}

}  // namespace

std::expected<void, std::string> manage_clip_library(app::AppHandle& app,
                                                     const std::filesystem::path& path) {
  auto opened = adapters::library::SqliteClipLibrary::open(path);
  if (opened) {
    app.states().manage(std::make_shared<LibraryState>(LibraryState{std::move(*opened)}));
    return {};
  }
  // Clips saved now last only until exit, but recording and the library
  // view keep working.
  TORVEX_ERROR(kLibrarySetupTarget, "failed to open clip library",
               log::display("error", opened.error().message()),
               log::display("path", path.string()));
  return manage_in_memory(app);
}

std::expected<void, std::string> manage_clip_library(app::AppHandle& app) {
  auto dir = platform::known_folders::app_data_dir();
  if (!dir) {
    TORVEX_ERROR(kLibrarySetupTarget, "failed to open clip library",
                 log::display("error", dir.error()), log::display("path", "library.db"));
    return manage_in_memory(app);
  }
  return manage_clip_library(app, *dir / "library.db");
}

}  // namespace torvex::commands::library
