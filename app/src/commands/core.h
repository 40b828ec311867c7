#pragma once
// The application-core commands whose bodies are small: greet, ui_ready,
// set_ui_busy, frontend_shutdown_complete, missing_paths, stop_mic_monitor.

#include <string>
#include <string_view>
#include <vector>

#include "app/src/dispatch/dispatcher.h"

namespace torvex::commands {

/// The greeting `greet` answers.
std::string greeting(std::string_view name);

/// The paths of `paths`, in order, that have no file-system entry.
std::vector<std::string> missing_paths(const std::vector<std::string>& paths);

void register_core_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands
