#pragma once
// The body of the interface's settings save, and the lock that keeps
// settings read-modify-write sequences from losing each other's changes.

#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "app/src/records/app_config.h"

namespace torvex::settings {

/// Held by every writer for its whole load-change-save of the file (the
/// interface's save here; adding and removing a custom game). Never held
/// across a call into the shell.
std::mutex& settings_write_lock();

/// Re-registers the recording hotkeys from the saved file; an error text
/// when the registration fails.
using HotkeyReregistration = std::function<std::expected<void, std::string>()>;

/// Replaces the hook apply_app_config calls after saving; an empty function
/// restores the default, which succeeds without doing anything.
void set_hotkey_reregistration(HotkeyReregistration hook);

/// Saves `config` with the stored custom games kept (the custom-game
/// commands own that list; the settings screen does not send it), then
/// re-registers the hotkeys. Returns the repaired value saved, the save's
/// error, or the registration's error (the file then stays saved).
std::expected<records::AppConfig, std::string> apply_app_config(records::AppConfig config);

}  // namespace torvex::settings
