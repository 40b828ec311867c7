#pragma once
// Start-up assembly: the four managed states and the ten shell services, in
// the order the rest of the application relies on.

#include <functional>

#include "platform/shell/builder.h"

namespace torvex::app {

/// AppState, HotkeyState, AuthState (its HTTP completions and lock waiters
/// run through `post`), StorageMoveState.
void register_managed_states(platform::shell::AppBuilder& builder,
                             std::function<void(std::function<void()>)> post);

/// Single instance through autostart (launched with "--minimized").
void add_shell_services(platform::shell::AppBuilder& builder);

}  // namespace torvex::app
