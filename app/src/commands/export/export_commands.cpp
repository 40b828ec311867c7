#include "app/src/commands/export/export_commands.h"

#include <string>

#include "app/src/commands/export/export_audio.h"
#include "app/src/commands/export/export_save.h"
#include "app/src/commands/export/media_import.h"
#include "app/src/commands/library/library_state.h"

namespace torvex::commands::exporting {

void register_export_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::command;
  using dispatch::managed;
  using dispatch::Mode;
  using library::LibraryState;

  table.add(command(
      "save_exported_clip", Mode::Sync,
      [](LibraryState& library, const dispatch::Request& request) {
        return store_exported_clip(library, request);
      },
      managed<LibraryState>("library"), dispatch::whole_request()));
  table.add(command(
      "import_editor_media", Mode::Sync,
      [](const std::string& src_path) { return import_media_file(src_path); },
      arg<std::string>("srcPath")));
  table.add(command(
      "encode_export_audio", Mode::Async,
      [](const dispatch::Request& request) { return encode_export_audio(request); },
      dispatch::whole_request()));
}

}  // namespace torvex::commands::exporting
