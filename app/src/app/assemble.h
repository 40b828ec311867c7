#pragma once
// Start-up assembly: the four managed states and the ten shell services, in
// the order the rest of the application relies on.

#include <string>

#include "platform/shell/builder.h"

namespace torvex::app {

/// AppState, HotkeyState, AuthState (with `api_base`), StorageMoveState.
void register_managed_states(platform::shell::AppBuilder& builder, std::string api_base);

/// Single instance through autostart (launched with "--minimized").
void add_shell_services(platform::shell::AppBuilder& builder);

}  // namespace torvex::app
