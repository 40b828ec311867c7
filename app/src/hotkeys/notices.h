#pragma once
// How the hotkeys tell the user: desktop notifications and the system sound
// that replaces the clip-saved notice while desktop duplication runs (a
// notification could pull the game out of exclusive full screen). Failures
// to show either are ignored. Any thread.

#include <functional>
#include <string_view>

#include "app/src/app/app_handle.h"

namespace torvex::hotkeys {

/// Shows a desktop notification; nothing before start-up installed the shell.
void show_notification(app::AppHandle& app, std::string_view title, std::string_view body);

/// Plays "Notification.Default" asynchronously, with no fallback sound.
void play_clip_saved_sound();

/// True while desktop duplication captures (read at each notice).
bool dxgi_capture_active();

/// Replaces what dxgi_capture_active() asks; an empty function restores the
/// capture's own flag. Tests only.
void set_dxgi_capture_probe(std::function<bool()> probe);

}  // namespace torvex::hotkeys
