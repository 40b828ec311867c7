#pragma once
// The export commands in the command table: `save_exported_clip` (raw
// body), `import_editor_media` and `encode_export_audio`, all asynchronous;
// the first two write on the blocking pool.

#include "app/src/dispatch/dispatcher.h"

namespace torvex::commands::exporting {

void register_export_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::exporting
