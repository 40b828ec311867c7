#pragma once
// The export commands in the command table, both synchronous:
// `save_exported_clip` (raw body) and `import_editor_media`.

#include "app/src/dispatch/dispatcher.h"

namespace torvex::commands::exporting {

void register_export_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::exporting
