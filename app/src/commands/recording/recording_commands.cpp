/*
 * Carries out the interface's recording commands on the recorder held by AppState. A start merges
 * stored settings, request and defaults in a working copy, normalizes it and converts it to the
 * recorder's configuration. A clip save runs in steps: the recorder writes the clip, the catalog
 * takes it, and the upload queue may follow. Recorder errors reach the caller as display text, and
 * a status event goes out after a successful start or stop.
 */
#include "app/src/commands/recording/recording_commands.h"

#include <exception>
#include <utility>

#include "app/src/adapters/recording/clip_naming.h"
#include "app/src/adapters/recording/recording_adapter.h"
#include "app/src/adapters/recording/session_settings.h"
#include "app/src/commands/library/blocking.h"
#include "app/src/commands/recording/capabilities.h"
#include "app/src/commands/recording/clip_road.h"
#include "app/src/commands/recording/game_commands.h"
#include "app/src/commands/recording/mic_commands.h"
#include "app/src/commands/recording/needs_admin.h"
#include "app/src/events/frontend_events.h"
#include "app/src/settings/defaults.h"
#include "app/src/settings/normalize.h"
#include "app/src/settings/settings_file.h"
#include "core/src/log/log.h"
#include "platform/elevation/elevation.h"

namespace torvex::commands::recording {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::commands::recording";
}  // namespace

std::expected<records::RecordingStatus, std::string> start_recording_from_request(
    app::AppHandle& app, app::AppState& state, const StartRecordingArgs& args) {
  // Checked before anything else, so a request without a source leaves a running microphone
  // monitor alone.
  if (!args.source_id) return std::unexpected(std::string("source_id is required"));
  state.stop_mic_monitor();
  auto& recorder = *state.recorder;

  // A working copy: the request changes this recording only, never the file.
  records::RecordingConfig working = settings::load().recording;
  // This covers neither the source id nor the segment length; both are read from `args` further
  // down.
  if (auto applied = apply_start_args(working, args); !applied) {
    return std::unexpected(applied.error());
  }
  // With no target process from the request or the settings, the chosen source's own process is
  // used. If the listing fails or the id is not in it, the field stays empty and the start goes
  // on.
  if (!working.audio.target_process_id) {
    if (auto sources = recorder.list_sources()) {
      for (const auto& source : *sources) {
        if (source.id == *args.source_id) {
          working.audio.target_process_id = source.process_id;
          break;
        }
      }
    }
  }
  // Runs after the merge because it depends on the final mode and lists, and before normalize so
  // that the built-in entries pass through it too.
  fill_voice_chat_defaults(working.audio);
  // normalize works on a whole AppConfig, so the recording section is wrapped in a default one.
  // Its `recording` part is all that is read afterwards.
  records::AppConfig repaired = settings::defaults();
  repaired.recording = std::move(working);
  repaired = settings::normalize(std::move(repaired));

  auto config = adapters::recording::recording_settings_from_config(recorder, *args.source_id,
                                                                    repaired.recording);
  if (!config) return std::unexpected(config.error());
  // Set on the finished configuration because apply_start_args leaves it out: a request with 4
  // gives 4, one without the key gives 1.
  config->segment_seconds = args.segment_seconds.value_or(1);

  auto status = recorder.start(std::move(*config));
  if (!status) return std::unexpected(status.error().display());
  emit_status(app, *status);

  // Reached only after a successful start. The notice needs both conditions to be false: this
  // process is not elevated and no elevated collector session is active.
  if (!platform::elevation::is_elevated() && !elevated_session_active().load()) {
    if (auto source = find_capture_source(recorder);
        source && is_elevated_only_title(source->name)) {
      notify_needs_admin(app, source->name);
    }
  }
  return std::move(*status);
}

std::expected<records::RecordingStatus, std::string> stop_recording_and_emit_status(
    app::AppHandle& app, app::AppState& state) {
  // A failed stop returns its error and emits no status, so the interface keeps the last one it
  // received.
  auto status = state.recorder->stop();
  if (!status) return std::unexpected(status.error().display());
  emit_status(app, *status);
  return std::move(*status);
}

std::expected<records::SavedClip, std::string> save_clip(app::AppHandle& app, app::AppState& state,
                                                         commands::library::LibraryState& library,
                                                         cloud_sync::CloudSyncHandle& sync,
                                                         std::optional<std::uint32_t> clip_seconds,
                                                         std::optional<std::string> title) {
  auto recorder = state.recorder;
  // Title and label are settled here, before the blocking work starts, so they describe the source
  // at the time of the command and not at the end of the save.
  auto source = find_capture_source(*recorder);
  std::optional<std::string> label;
  // The label needs a status with a source id. Without one the request carries no label and the
  // clip is still saved.
  if (auto status = recorder->status(); status && status->source_id) {
    label = adapters::recording::clip_source_label(source, *status->source_id);
  }
  adapters::recording::ClipSaveRequest request;
  request.title = title ? std::move(title) : adapters::recording::default_clip_title(source);
  request.source_label = std::move(label);
  request.clip_seconds = clip_seconds.value_or(30);

  using Saved = std::expected<records::SavedClip, std::string>;
  // The lambda captures locals by reference, which holds because this call returns the lambda's
  // own result and so cannot return before it has run.
  Saved saved = commands::library::run_blocking_value<Saved>(app, [&]() -> Saved {
    try {
      auto clip = recorder->save_clip(std::move(request));
      if (!clip) return std::unexpected(clip.error().display());
      return std::move(*clip);
    } catch (const std::exception& e) {
      // An exception becomes an ordinary error text here, so it does not leave the pool task.
      return std::unexpected(std::string(e.what()));
    }
  });
  if (!saved) return saved;

  // The library may be absent; the clip then gets no catalog entry, and the command still
  // succeeds.
  if (library.library) {
    if (auto stored = library.library->insert_recording(*saved); !stored) {
      TORVEX_WARN(kTarget, "failed to persist saved clip into library",
                  log::display("error", stored.error().message()), log::display("id", saved->id));
    }
  }
  if (automatic_upload_enabled(app)) {
    if (auto queued = enqueue_clip_upload(sync, saved->id); !queued) {
      TORVEX_WARN(kTarget, "failed to enqueue saved clip for cloud sync",
                  log::display("error", queued.error()), log::display("id", saved->id));
    }
  }
  return saved;
}

void register_recording_commands(dispatch::CommandTable& table) {
  using dispatch::command;
  using dispatch::managed;
  using dispatch::Mode;
  using dispatch::optional_arg;
  using library::LibraryState;

  // Takes the whole request in place of one parameter per key. The lambda rebuilds the Call that
  // extract_start_args reads from, and the command name in it repeats the registered one.
  table.add(command(
      "start_recording", Mode::Sync,
      [](app::AppHandle& app, app::AppState& state,
         const dispatch::Request& request) -> std::expected<records::RecordingStatus, std::string> {
        dispatch::Context context{&app, &app.states()};
        dispatch::Call call{"start_recording", context, request};
        auto args = extract_start_args(call);
        if (!args) return std::unexpected(std::move(args.error()));
        return start_recording_from_request(app, state, *args);
      },
      dispatch::app_handle(), managed<app::AppState>("state"), dispatch::whole_request()));
  table.add(command(
      "stop_recording", Mode::Sync,
      [](app::AppHandle& app, app::AppState& state) {
        return stop_recording_and_emit_status(app, state);
      },
      dispatch::app_handle(), managed<app::AppState>("state")));
  table.add(command(
      "recording_status", Mode::Sync,
      [](app::AppState& state) -> std::expected<records::RecordingStatus, std::string> {
        auto status = state.recorder->status();
        if (!status) return std::unexpected(status.error().display());
        return std::move(*status);
      },
      managed<app::AppState>("state")));
  table.add(command(
      "list_capture_sources", Mode::Sync,
      [](app::AppState& state)
          -> std::expected<std::vector<records::BackendCaptureSource>, std::string> {
        auto sources = state.recorder->list_sources();
        if (!sources) return std::unexpected(sources.error().display());
        return std::move(*sources);
      },
      managed<app::AppState>("state")));
  table.add(
      command("recording_capabilities", Mode::Sync, [] { return build_capability_report(); }));
  // The one Async command added directly here, since it waits for the blocking pool. The lambda's
  // parameters must stay in the same order as the extractors listed after it.
  table.add(command(
      "save_clip", Mode::Async,
      [](app::AppHandle& app, std::optional<std::uint32_t>& clip_seconds,
         std::optional<std::string>& title, app::AppState& state, LibraryState& library,
         cloud_sync::CloudSyncHandle& sync) {
        return save_clip(app, state, library, sync, clip_seconds, std::move(title));
      },
      dispatch::app_handle(), optional_arg<std::uint32_t>("clipSeconds"),
      optional_arg<std::string>("title"), managed<app::AppState>("state"),
      managed<LibraryState>("library"), managed<cloud_sync::CloudSyncHandle>("cloudSync")));
  register_mic_commands(table);
  register_game_commands(table);
}

}  // namespace torvex::commands::recording
