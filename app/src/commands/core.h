#pragma once
// The application-core commands whose bodies are small: greet, ui_ready,
// set_ui_busy, frontend_shutdown_complete, diagnostics_context,
// app_upgrade_status, load_app_config, save_app_config, missing_paths,
// admin_is_elevated, stop_mic_monitor.

#include <string>
#include <string_view>
#include <vector>

#include "app/src/app/managed_states.h"
#include "app/src/auth/auth_state.h"
#include "app/src/dispatch/dispatcher.h"
#include "app/src/records/results_status.h"

namespace torvex::commands {

/// The greeting `greet` answers.
std::string greeting(std::string_view name);

/// The paths of `paths`, in order, that have no file-system entry.
std::vector<std::string> missing_paths(const std::vector<std::string>& paths);

/// The forced-update gate as `app_upgrade_status` answers it: the flag is
/// read before the version, with no lock over both.
records::UpgradeStatus upgrade_status(auth::AuthState& auth);

void register_core_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands
