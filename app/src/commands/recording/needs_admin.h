#pragma once
// The elevated-game notice: a game that runs as administrator hides its
// keys from us, so when recording starts on one without the elevated
// collector, the interface and a desktop notification say so, once per game
// and run. Any thread.

#include <atomic>
#include <string>
#include <string_view>

#include "app/src/app/app_handle.h"

namespace torvex::commands::recording {

/// True while an elevated collector session runs (written by the input-host
/// client; false until it exists).
std::atomic<bool>& elevated_session_active();

/// True when the name, ASCII lower-cased, contains "marvel rivals".
bool is_elevated_only_title(std::string_view name);

/// Announces `game` once per process (names equal after ASCII lower-casing
/// count as one): "torvex://needs-admin" {"game": name}, held until the
/// interface is ready, and a notification through the shell (none before
/// start-up installed it).
void notify_needs_admin(app::AppHandle& app, std::string_view game);

/// Forgets the announced games, as a restart does. Tests only.
void forget_announced_games();

}  // namespace torvex::commands::recording
