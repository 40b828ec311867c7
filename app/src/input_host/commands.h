#pragma once
// The input-host commands of the settings view: `input_host_status`,
// `install_input_host`, `set_input_host_enabled` (asynchronous, answering
// through the request's reply once their waits are over) and
// `admin_is_elevated` (registered with the core commands).

#include "app/src/dispatch/dispatcher.h"

namespace torvex::input_host {

void register_input_host_commands(dispatch::CommandTable& table);

}  // namespace torvex::input_host
