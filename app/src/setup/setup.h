#pragma once
// The setup routine, run once on the main thread while the application is
// built, before the event loop: brings the long-lived parts up in a fixed
// order. Features that land later insert their steps in place.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/src/app/app_handle.h"

namespace torvex::setup {

/// "logs" in the local application-data directory, else in the
/// application-data directory; none when neither resolves.
std::optional<std::filesystem::path> resolve_logs_dir();

/// True when a process argument is exactly "--minimized".
bool started_minimized();

/// Runs the steps in order; an error fails the build.
std::expected<void, std::string> setup_app(app::AppHandle& app);

}  // namespace torvex::setup
