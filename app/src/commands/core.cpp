/*
 * Binds command names to small handlers in the dispatch table. Each entry pairs a lambda with the
 * sources of its parameters: named arguments from the caller, the app handle, or a managed state
 * object. The handlers do little themselves and pass on to settings, diagnostics, auth or
 * process-wide flags. State that outlasts a call lives in those flags and in one static that
 * remembers whether a page has already reported ready.
 */
#include "app/src/commands/core.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/src/app/app_handle.h"
#include "app/src/app/managed_states.h"
#include "app/src/app/process_flags.h"
#include "app/src/commands/caption_jobs/caption_jobs.h"
#include "app/src/diagnostics/diagnostics_context.h"
#include "app/src/diagnostics/session.h"
#include "app/src/events/frontend_events.h"
#include "app/src/settings/apply.h"
#include "app/src/settings/settings_file.h"
#include "platform/elevation/elevation.h"

namespace torvex::commands {

using dispatch::arg;
using dispatch::command;
using dispatch::Mode;

std::string greeting(std::string_view name) {
  return fmt::format("Hello, {}! The native core says hi.", name);
}

// Order and duplicates are kept, so a path given twice and missing is listed twice. The lookup
// follows symbolic links, which makes a link with a vanished target count as missing.
std::vector<std::string> missing_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> missing;
  for (const auto& p : paths) {
    std::error_code ec;
    // Any failed lookup counts as missing, not only "no such file".
    auto st = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(st)) missing.push_back(p);
  }
  return missing;
}

records::UpgradeStatus upgrade_status(auth::AuthState& auth) {
  bool required = auth.upgrade_required();
  return {required, auth.minimum_version(), diagnostics::kAppVersion};
}

// The sources after each lambda must match its parameters in order and type. All entries run in
// `Mode::Sync`, so slow work added to a handler would hold up its caller.
void register_core_commands(dispatch::CommandTable& table) {
  table.add(command(
      "greet", Mode::Sync, [](const std::string& name) { return greeting(name); },
      arg<std::string>("name")));
  table.add(command(
      "ui_ready", Mode::Sync,
      [](app::AppHandle& app) {
        // `events()` may be null, in which case the ready mark is skipped but the page is still
        // counted below.
        if (auto* events = app.events()) events->mark_frontend_ready();
        // Every ready after the first comes from a new page, which cannot
        // know the old page's caption job.
        static std::atomic<bool> seen{false};
        // `exchange` stores true and returns the old value in one step: the first call gets false
        // and cancels nothing, the second and later ones get true. With a separate load and store,
        // two calls at once could both pass as the first.
        if (seen.exchange(true)) {
          commands::caption_jobs::cancel_job_of_unloaded_page("new page loaded");
        }
      },
      dispatch::app_handle()));
  table.add(command(
      "set_ui_busy", Mode::Sync, [](bool busy) { app::ui_busy_flag().store(busy); },
      arg<bool>("busy")));
  table.add(command(
      "frontend_shutdown_complete", Mode::Sync,
      [](app::AppHandle& app) {
        // Only the tray's quit makes this an exit; otherwise the interface
        // merely finished flushing.
        if (app::quit_requested_flag().load()) app.exit(0);
      },
      dispatch::app_handle()));
  table.add(command(
      "diagnostics_context", Mode::Sync,
      [](app::AppHandle&) { return diagnostics::build_diagnostics_context(); },
      dispatch::app_handle()));
  table.add(command(
      "app_upgrade_status", Mode::Sync, [](auth::AuthState& auth) { return upgrade_status(auth); },
      dispatch::managed<auth::AuthState>("state")));
  table.add(command(
      "load_app_config", Mode::Sync, [](app::AppHandle&) { return settings::load(); },
      dispatch::app_handle()));
  table.add(command(
      "save_app_config", Mode::Sync,
      [](app::AppHandle&, records::AppConfig& config) {
        // The config is moved out of the decoded argument, which must not be read afterwards. What
        // `apply_app_config` returns is the command's answer.
        return settings::apply_app_config(std::move(config));
      },
      dispatch::app_handle(), arg<records::AppConfig>("config")));
  table.add(
      command("admin_is_elevated", Mode::Sync, [] { return platform::elevation::is_elevated(); }));
  table.add(command(
      "missing_paths", Mode::Sync,
      [](const std::vector<std::string>& paths) { return missing_paths(paths); },
      arg<std::vector<std::string>>("paths")));
  table.add(command(
      "stop_mic_monitor", Mode::Sync, [](app::AppState& state) { state.stop_mic_monitor(); },
      dispatch::managed<app::AppState>("state")));
}

}  // namespace torvex::commands
