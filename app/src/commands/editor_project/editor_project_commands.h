#pragma once
// The editor project commands in the command table, all synchronous:
// `load_editor_project`, `save_editor_project`, `discard_editor_project`.

#include "app/src/dispatch/dispatcher.h"

namespace torvex::commands::editor_project {

void register_editor_project_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::editor_project
