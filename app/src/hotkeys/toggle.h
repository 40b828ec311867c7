#pragma once
// The recording-toggle hotkey: pauses background recording (stops the
// session and remembers its source) or resumes it (starts the remembered
// source, else the first real one). Presses are debounced (500 ms) and one
// toggle runs at a time, on a thread of its own.

#include <string_view>

#include "app/src/app/app_handle.h"
#include "app/src/records/results_recording.h"

namespace torvex::hotkeys {

/// One press of the toggle hotkey. Any thread.
void on_toggle_hotkey(app::AppHandle& app);

/// The toggle thread's body: run_recording_toggle, then toggle_running is
/// cleared, however the toggle ended.
void recording_toggle_thread_entry(app::AppHandle& app);

/// Pauses or resumes, by the recorder's status now.
void run_recording_toggle(app::AppHandle& app);

/// The status event, the notification and the log line of a toggle.
void announce_recording_toggled(app::AppHandle& app, const records::RecordingStatus& status,
                                std::string_view title);

/// The true status, "torvex://recording-toggle-failed" {message}, the
/// notification and the warning of a failed toggle.
void report_recording_toggle_failure(app::AppHandle& app, std::string_view message);

}  // namespace torvex::hotkeys
