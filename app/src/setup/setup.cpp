#include "app/src/setup/setup.h"

#include "app/src/commands/library/library_setup.h"
#include "app/src/diagnostics/diagnostics.h"
#include "app/src/settings/settings_file.h"
#include "core/src/log/log.h"
#include "platform/known_folders/known_folders.h"
#include "platform/shell/fail_points.h"

namespace torvex::setup {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::setup";

}  // namespace

std::optional<std::filesystem::path> resolve_logs_dir() {
  if (auto local = platform::known_folders::app_local_data_dir()) return *local / "logs";
  if (auto roaming = platform::known_folders::app_data_dir()) return *roaming / "logs";
  return std::nullopt;
}

std::expected<void, std::string> setup_app(app::AppHandle& app) {
  // Logging and crash reporting first, so every later step is recorded.
  // Without a logs folder the start goes on unrecorded.
  if (auto logs = resolve_logs_dir()) diagnostics::init_diagnostics(*logs);

  diagnostics::apply_crash_report_session_tags();

  // The settings are read (and repaired) here for what needs them at start;
  // the value is not kept: every reader loads the file again.
  auto config = settings::load();
  (void)config;

  if (auto library = commands::library::manage_clip_library(app); !library) {
    return std::unexpected(library.error());
  }

  if (platform::shell::should_fail(platform::shell::FailPoint::Setup)) {
    return std::unexpected("simulated setup failure");
  }

  TORVEX_INFO(kTarget, "setup complete");
  return {};
}

}  // namespace torvex::setup
