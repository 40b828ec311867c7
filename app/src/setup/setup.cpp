#include "app/src/setup/setup.h"

#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/adapters/recording/wgc_direct/clip_files.h"
#include "app/src/app/managed_states.h"
#include "app/src/auto_game_recorder/auto_game_recorder.h"
#include "app/src/cloud_sync/sync_commands.h"
#include "app/src/commands/cloud/preview_cache.h"
#include "app/src/commands/library/library_setup.h"
#include "app/src/commands/recording/game_commands.h"
#include "app/src/commands/storage/registry.h"
#include "app/src/commands/storage/storage_move.h"
#include "app/src/deep_links/deep_links.h"
#include "app/src/diagnostics/diagnostics.h"
#include "app/src/diagnostics/diagnostics_context.h"
#include "app/src/discord_presence/presence.h"
#include "app/src/events/frontend_events.h"
#include "app/src/hotkeys/poll.h"
#include "app/src/hotkeys/registration.h"
#include "app/src/input_host/controller.h"
#include "app/src/settings/apply.h"
#include "app/src/settings/settings_file.h"
#include "app/src/steam_store/store_cache.h"
#include "app/src/tray/tray.h"
#include "app/src/window/main_window.h"
#include "core/src/json/value.h"
#include "core/src/log/log.h"
#include "platform/autostart/autostart.h"
#include "platform/fs/fs.h"
#include "platform/known_folders/known_folders.h"
#include "platform/shell/event_bus.h"
#include "platform/shell/fail_points.h"

namespace torvex::setup {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::setup";

// A process killed between a file's temporary write and its rename leaves
// the temporary; only names of that exact form go.
void remove_write_leftovers() {
  namespace pfs = platform::fs;
  if (auto path = settings::settings_path()) {
    pfs::remove_temporaries(path->parent_path(), path->filename().string(), pfs::uuid_text);
  }
  if (auto path = commands::storage::storage_registry_path()) {
    pfs::remove_temporaries(path->parent_path(), path->filename().string(),
                            pfs::replace_temp_middle);
  }
  if (auto path = platform::autostart::flag_file()) {
    pfs::remove_temporaries(path->parent_path(), path->filename().string(),
                            pfs::replace_temp_middle);
  }
  if (auto local = platform::known_folders::app_local_data_dir()) {
    pfs::remove_temporaries(*local, "steam-store.json", pfs::replace_temp_middle);
  }
}

}  // namespace

bool started_minimized() {
  return diagnostics::has_minimized_argument(diagnostics::process_arguments());
}

tray::Hooks tray_hooks(app::AppHandle& app) {
  tray::Hooks hooks;
  hooks.show_main_window = [&app] {
    if (auto* w = app.main_window()) w->show();
  };
  hooks.main_window_exists = [&app] {
    auto* w = app.main_window();
    return w != nullptr && w->exists();
  };
  hooks.emit_before_exit = [&app] {
    if (app.events() == nullptr) return false;
    app.events()->emit("torvex://before-exit", json::Value());
    return true;
  };
  hooks.exit = [&app](int code) { app.exit(code); };
  hooks.spawn = [&app](std::function<void()> task) { app.spawn(std::move(task)); };
  hooks.listen_recording_status = [&app](std::function<void(std::string_view)> listener) {
    if (auto* bus = app.shell_events()) {
      bus->listen("torvex://recording-status", std::move(listener));
    }
  };
  return hooks;
}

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
  remove_write_leftovers();

  if (auto local = platform::known_folders::app_local_data_dir()) {
    steam_store::load_steam_store_cache(*local / "steam-store.json");
  }
  steam_store::set_store_lookup_host(&app);
  app.add_shutdown_hook([] { steam_store::set_store_lookup_host(nullptr); });

  // The settings are read (and repaired) here for what needs them at start;
  // the value is not kept: every reader loads the file again.
  const auto config = settings::load();
  commands::recording::refresh_custom_games(config);

  commands::storage::apply_active_location_at_startup();
  // A storage move still running at quit must not send progress into a
  // shell that is going away.
  if (auto* moves = app.states().state<app::StorageMoveState>()) {
    app.add_shutdown_hook([moves] {
      commands::storage::stop_storage_move_for_exit(*moves,
                                                    commands::storage::kStorageMoveExitWait);
    });
  }
  adapters::recording::wgc_direct::remove_unfinished_clips(adapters::recording::active_clips_dir());
  // Downloads a kill cut short go, and the preview cache is bounded once per run.
  commands::cloud::start_cloud_download_upkeep(app);

  // The upload queue and its worker, once the catalog (durable or not) is in;
  // a run with no catalog at all goes on without both.
  if (commands::library::manage_clip_library(app)) {
    cloud_sync::install_cloud_sync(app, cloud_sync::cloud_sync_queue_path(),
                                   cloud_sync::app_worker_environment(app));
  }

  const bool minimized = started_minimized();
  if (auto* main = app.main_window()) {
    if (auto created = main->create(!minimized); !created) return created;
  }

  if (auto tray = tray::create_tray(tray_hooks(app)); !tray) return tray;

  if (auto* links = app.deep_links()) {
    auto* bus = app.shell_events();
    if (bus == nullptr)
      return std::unexpected(std::string("the deep-link listener could not be installed"));
    bus->listen("deep-link://new-url",
                [links](std::string_view payload) { links->on_deep_link_event(payload); });
    links->handle_startup_deep_links(diagnostics::process_arguments());
  }

  // The hotkeys need their managed state (absent only in a bare test handle).
  const bool hotkeys_managed = app.states().state<app::HotkeyState>() != nullptr;
  if (hotkeys_managed) {
    if (auto registered = hotkeys::register_configured_hotkeys(app); !registered) {
      TORVEX_WARN(kTarget, "failed to register configured recording hotkeys",
                  log::display("error", registered.error()));
    }
    // Every settings save registers the hotkeys again from the saved file.
    settings::set_hotkey_reregistration(
        [&app] { return hotkeys::register_configured_hotkeys(app); });
  }

  // The elevated-input client: its start-up task runs on its own.
  if (hotkeys_managed) input_host::start_input_host(app);

  if (hotkeys_managed) {
    if (auto spawned = auto_game_recorder::spawn_auto_game_recorder_thread(app); !spawned) {
      return spawned;
    }
  }

  if (hotkeys_managed) hotkeys::spawn_hotkey_poll_thread(app);

  if (hotkeys_managed) {
    if (auto spawned = discord_presence::spawn_discord_presence_thread(app); !spawned) {
      return spawned;
    }
  }

  // Last, so the threads that can start a recording have ended: a recording
  // or monitor still running at exit stops here, while what their threads
  // use still exists.
  app.add_shutdown_hook([&app] {
    auto state = app.states().state<app::AppState>();
    if (!state) return;
    state->stop_mic_monitor();
    if (state->recorder) (void)state->recorder->stop();
  });

  if (minimized) {
    if (auto* main = app.main_window(); main != nullptr && main->exists()) {
      main->hidden("startup-minimized");
      if (auto* host = app.window_host()) {
        if (auto w = host->get(std::string(window::kMainLabel))) (void)w->hide();
      }
    }
  }

  if (platform::shell::should_fail(platform::shell::FailPoint::Setup)) {
    return std::unexpected("simulated setup failure");
  }

  TORVEX_INFO(kTarget, "setup complete");
  return {};
}

}  // namespace torvex::setup
