#pragma once
// Start-up of logging and crash reporting, and the process-wide crash-report
// client's scope: session tags, user and flushing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/src/diagnostics/crash_client.h"

namespace torvex::diagnostics {

inline constexpr std::string_view kLogFilePrefix = "torvex-desktop.log";

/// Creates `log_dir` (failure ignored), the crash-report client, the daily
/// log file and the console output, installs them with the TORVEX_LOG filter
/// and writes the first INFO line. Called once, before anything else logs.
/// Never fails: without a file it logs to the console only, and a second
/// call leaves the first destination in place (saying so on stderr).
void init_diagnostics(const std::filesystem::path& log_dir);

/// The process-wide client, null before init_diagnostics.
std::shared_ptr<CrashClient> crash_client();

/// Builds the diagnostics context and sets the nine session tags.
void apply_crash_report_session_tags();

/// With an id, the crash-report user becomes a record holding only that id;
/// without one, the user is removed.
void set_crash_report_user(std::optional<std::string_view> user_id);

/// Waits until the reports queued so far are sent or 2 s have passed;
/// returns at once without a client or with nothing queued.
void flush_crash_reports();

}  // namespace torvex::diagnostics
