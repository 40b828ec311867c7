/*
 * Runs the whole life of the process: start-up, the event loop and the teardown. One heap-held
 * Shell owns the loop, the worker pools, the window, the bridge and the command table, and the
 * callbacks wired here reach them through a plain pointer to it. A command arrives at the bridge,
 * is posted to the main loop, looked up in the table there, and may go on to the command pool.
 * Failures before the loop end the process with a fixed code, and those after setup first undo
 * what was started. Teardown order matters because the callbacks own nothing they point to.
 */
#include "app/src/app/run.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/src/app/assemble.h"
#include "app/src/app/context.h"
#include "app/src/app/process_flags.h"
#include "app/src/app/quit_signals.h"
#include "app/src/auth/auth_commands.h"
#include "app/src/auth/auth_state.h"
#include "app/src/bridge/bridge.h"
#include "app/src/bridge/bridge_file.h"
#include "app/src/bridge/request_target.h"
#include "app/src/bridge/runtime.h"
#include "app/src/bridge/services.h"
#include "app/src/bridge/token.h"
#include "app/src/cloud_sync/sync_commands.h"
#include "app/src/commands/caption_jobs/caption_job_commands.h"
#include "app/src/commands/cloud/copy_commands.h"
#include "app/src/commands/cloud/download_commands.h"
#include "app/src/commands/cloud/share_commands.h"
#include "app/src/commands/cloud/sync_clip_command.h"
#include "app/src/commands/core.h"
#include "app/src/commands/diarize/diarize_commands.h"
#include "app/src/commands/diarize/diarizer_library.h"
#include "app/src/commands/editor_project/editor_project_commands.h"
#include "app/src/commands/export/export_commands.h"
#include "app/src/commands/library/clip_commands.h"
#include "app/src/commands/recording/recording_commands.h"
#include "app/src/commands/storage/storage_commands.h"
#include "app/src/commands/system.h"
#include "app/src/commands/transcribe/transcribe_commands.h"
#include "app/src/deep_links/deep_links.h"
#include "app/src/diagnostics/diagnostics.h"
#include "app/src/diagnostics/diagnostics_context.h"
#include "app/src/dispatch/dispatcher.h"
#include "app/src/events/frontend_events.h"
#include "app/src/hotkeys/registration.h"
#include "app/src/input_host/commands.h"
#include "app/src/setup/setup.h"
#include "app/src/sim_world/scenario.h"
#include "app/src/tray/tray.h"
#include "app/src/updater/relaunch.h"
#include "app/src/updater/updater.h"
#include "app/src/window/main_window.h"
#include "core/src/base/thread.h"
#include "core/src/json/codec.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/writer.h"
#include "core/src/log/log.h"
#include "platform/known_folders/known_folders.h"
#include "platform/shell/builder.h"
#include "platform/shell/event_bus.h"
#include "platform/shell/shortcut/shortcut.h"
#include "platform/shell/trace.h"
#include "platform/shell/window/window.h"
#include "platform/single_instance/single_instance.h"
#include "platform/tray/tray.h"

namespace torvex::app {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::app";

using platform::shell::EventLoop;
using platform::shell::ExitRequestApi;
using platform::shell::RunEvent;

// The exit code of a start that cannot go on.
constexpr int kStartFailedCode = 101;
// A capture or monitor thread notices its stop flag within a frame or a tick.
constexpr std::chrono::seconds kDetachedThreadsWait{5};

// Ends the process after a start-up failure. The pools are stopped first so
// no worker runs while exit handlers flush the log.
[[noreturn]] void stop_process(bridge::Runtime& runtime, std::string_view line) {
  runtime.stop();
  // The precision argument is needed because a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  // std::exit runs exit handlers and static destructors but does not unwind run(), so the Shell is
  // not destroyed on this road. Whatever has to be cleaned up must be done before the call.
  std::exit(kStartFailedCode);
}

// Unset or empty gives 0. The whole text must be a number that fits 16 bits: "8080" gives 8080,
// while "8080x" fails because parsing stops before the end, and "70000" fails as out of range.
// bridge.json later takes the port from the started bridge, not from this value.
std::expected<std::uint16_t, std::string> bridge_port() {
  const char* raw = std::getenv("TORVEX_BRIDGE_PORT");
  if (!raw || !*raw) return 0;
  std::string_view text(raw);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(fmt::format("TORVEX_BRIDGE_PORT is not a port number: {}", text));
  }
  return port;
}

// Headless is the only back-end so far; the desktop window joins with the
// window life cycle.
std::string_view shell_backend() {
  // An exact "desktop" or "headless" wins. Other values are ignored, and the presence of a display
  // variable decides, whatever its content.
  const char* chosen = std::getenv("TORVEX_SHELL");
  if (chosen && std::string_view(chosen) == "desktop") return "desktop";
  if (chosen && std::string_view(chosen) == "headless") return "headless";
  bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  return display ? "desktop" : "headless";
}

// Member order is part of the design: members are built top down and destroyed bottom up. The
// trace comes before the windows, the bus and the shortcuts, which are given it, and the loop
// comes before the shortcuts, which post to it. The shortcuts capture this, so a Shell must stay
// at one address; run() keeps it behind a unique_ptr.
struct Shell {
  platform::shell::ManagedState states;
  platform::shell::Trace trace = platform::shell::Trace::from_environment();
  platform::shell::window::Host windows{shell_backend() == "desktop"
                                            ? platform::shell::window::Backend::Desktop
                                            : platform::shell::window::Backend::Headless,
                                        &trace};
  std::unique_ptr<window::MainWindow> main_window;
  std::unique_ptr<deep_links::DeepLinks> deep_links;
  std::unique_ptr<platform::single_instance::Primary> primary;
  platform::shell::EventBus bus{trace};
  EventLoop loop;
  platform::shell::shortcut::Service shortcuts{
      &trace, [this](std::function<void()> work) { loop.post(std::move(work)); }};
  bridge::Runtime runtime;
  dispatch::CommandTable commands;
  std::unique_ptr<bridge::Bridge> bridge;
  std::string token;
  bridge::BridgeFile bridge_file;
  std::unique_ptr<updater::Updater> updater;
  std::unique_ptr<events::FrontendEvents> events;
  std::unique_ptr<AppHandle> app;
};

// Called by the bridge for each command request. The command is looked up on the main thread, and
// the reply is sent through the request's own reply object, so nothing is returned here.
void deliver_command(Shell& shell, dispatch::Request request) {
  // Shared ownership lets the posted closure move the request out later without being mutable.
  auto owned = std::make_shared<dispatch::Request>(std::move(request));
  // Sync bodies run on the main thread with the window operations.
  shell.loop.post([&shell, owned] {
    // Both are copied before the request is moved into the dispatcher, since rejecting an unknown
    // command still needs them.
    auto reply = owned->reply;
    auto name = owned->name;
    dispatch::Context context{shell.app.get(), &shell.states};
    // Async bodies run on the command pool: the network threads only move
    // bytes, whatever a body computes or waits for.
    auto spawn = [&shell](std::function<void()> task) {
      shell.runtime.spawn_command(std::move(task));
    };
    if (!dispatch::dispatch_command(shell.commands, context, spawn, std::move(*owned))) {
      reply.reject(dispatch::not_found_text(name));
    }
  });
}

// Runs `work` on the main thread, where window and tray handlers belong.
dispatch::Outcome on_main(Shell& shell, std::function<void()> work) {
  // Answers as soon as the work is queued. Success therefore does not mean that the work has run,
  // and a failure inside it is not reported to the caller.
  shell.loop.post(std::move(work));
  return dispatch::Outcome{true, "null"};
}

// Registers the named actions on the bridge, so it must run after the bridge exists. A handler
// gets the request's body and query and returns a success flag with a text. Most window and tray
// actions go through on_main and do not wait; "window-state" does wait, because its answer has to
// come from the main thread.
void add_shell_controls(Shell& shell) {
  // What the person's last window going away, or an explicit exit, asks of
  // the loop.
  shell.bridge->add_shell_action("request-exit", [&shell](std::string_view body, std::string_view) {
    // A body of {"code":3} asks for exit code 3. An empty body, text that does not parse, or a
    // code that is no int leaves this empty, and handle_run_event prevents an exit request without
    // a code.
    std::optional<int> code;
    if (auto value = json::parse(body.empty() ? "{}" : body)) {
      if (const auto* c = value->find("code")) {
        if (auto n = json::from_value<int>(*c)) code = *n;
      }
    }
    shell.trace.record("exit-requested", code ? std::to_string(*code) : std::string("none"));
    shell.loop.request_exit(code);
    return dispatch::Outcome{true, "null"};
  });
  // The headless window and tray, driven through their real handlers.
  shell.bridge->add_shell_action("close-window", [&shell](std::string_view, std::string_view) {
    return on_main(shell, [&shell] {
      shell.main_window->handle_window_event(window::kMainLabel,
                                             window::WindowEventKind::CloseRequested);
    });
  });
  shell.bridge->add_shell_action("minimize-window", [&shell](std::string_view, std::string_view) {
    return on_main(shell, [&shell] {
      // Looked up when the work runs, not when it is queued, as the window may be gone by then; in
      // that case nothing happens.
      if (auto w = shell.windows.get(std::string(window::kMainLabel))) {
        (void)w->minimize();
        // The handler is told of the minimize by hand, as a resize, after the window has been
        // asked to change.
        shell.main_window->handle_window_event(window::kMainLabel,
                                               window::WindowEventKind::Resized);
      }
    });
  });
  shell.bridge->add_shell_action("tray-click", [&shell](std::string_view, std::string_view) {
    return on_main(shell, [] {
      platform::tray::raise_icon_event({platform::tray::IconEvent::Kind::Click,
                                        platform::tray::MouseButton::Left,
                                        platform::tray::ButtonState::Up});
    });
  });
  shell.bridge->add_shell_action("tray-menu", [&shell](std::string_view, std::string_view query) {
    auto id = bridge::query_param(query, "id");
    // Refused before anything is queued, so a missing id is reported to the caller, unlike a
    // failure in the queued work.
    if (!id) return dispatch::Outcome{false, "missing menu id"};
    return on_main(shell, [id = *id] { platform::tray::raise_menu_event(id); });
  });
  // A key event of a global shortcut, as the system reports it:
  // {"accelerator":"F8","state":"pressed"|"released"}.
  shell.bridge->add_shell_action("shortcut", [&shell](std::string_view body, std::string_view) {
    using platform::shell::shortcut::ShortcutState;
    // Both stay empty unless the body holds a usable value. The state is compared exactly, so
    // "Pressed" with a capital is refused in the same way as a missing field.
    std::optional<std::string> text;
    std::optional<ShortcutState> state;
    if (auto value = json::parse(body.empty() ? "{}" : body)) {
      if (const auto* a = value->find("accelerator")) {
        if (auto t = json::from_value<std::string>(*a)) text = *t;
      }
      if (const auto* s = value->find("state")) {
        if (auto t = json::from_value<std::string>(*s);
            t && (*t == "pressed" || *t == "released")) {
          state = *t == "pressed" ? ShortcutState::Pressed : ShortcutState::Released;
        }
      }
    }
    if (!text || !state) {
      return dispatch::Outcome{false,
                               R"(expected {"accelerator":text,"state":"pressed"|"released"})"};
    }
    auto delivered = shell.shortcuts.deliver(*text, *state);
    if (!delivered) return dispatch::Outcome{false, delivered.error()};
    return dispatch::Outcome{true, fmt::format(R"({{"delivered":{}}})", *delivered)};
  });
  // An address any browser of this user can open: the page trades its
  // one-time code for the token, so neither the token nor a reusable secret
  // is printed (scripts/open.sh).
  shell.bridge->add_shell_action("launch-address", [&shell](std::string_view, std::string_view) {
    std::string body = "{\"url\":";
    // Escaped because the address becomes a JSON string. The code sits after the #, a part that
    // browsers keep to themselves and leave out of the HTTP request.
    json::append_escaped(
        body, fmt::format("{}#code={}", shell.bridge->url(), shell.bridge->issue_launch_code()));
    body += "}";
    return dispatch::Outcome{true, std::move(body)};
  });
  // Read on the main thread, after the window work queued before it.
  shell.bridge->add_shell_action("window-state", [&shell](std::string_view, std::string_view) {
    // The promise is shared with the posted work: if the wait below gives up first, the late
    // answer still has a live promise to write to.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto result = answer->get_future();
    shell.loop.post([&shell, answer] {
      auto w = shell.windows.get(std::string(window::kMainLabel));
      if (!w) return answer->set_value(R"({"exists":false})");
      const auto st = w->state();
      answer->set_value(
          fmt::format(R"({{"exists":true,"visible":{},"minimized":{},"maximized":{}}})", st.visible,
                      st.minimized, st.maximized));
    });
    // This blocks the calling thread, so the action must not run on the main thread: the loop
    // could not reach the work that answers it, and the wait would end in the timeout.
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      return dispatch::Outcome{false, "the main thread did not answer"};
    }
    return dispatch::Outcome{true, result.get()};
  });
}

// The deep-link service: a second start's arguments that are "torvex:" links
// (scheme in any case) are announced as one "deep-link://new-url" event.
void announce_deep_links(Shell& shell, std::span<const std::string> args) {
  // Arguments "a", "torvex:x" and "b" give one event with the payload ["torvex:x"]. Other
  // arguments are dropped, and with no link at all no event is sent.
  json::Value links = json::Value::array();
  for (const auto& arg : args) {
    if (deep_links::is_deep_link(arg)) links.push_back(arg);
  }
  if (links.as_array().empty()) return;
  if (auto text = json::to_text(links)) shell.bus.emit("deep-link://new-url", *text);
}

void listen_for_second_starts(Shell& shell) {
  // The listener posts to the loop, so second starts are handled on the main thread. Needs a
  // non-null primary, and deep_links must be set before a posted start runs.
  Shell* s = &shell;
  shell.primary->listen([s](platform::single_instance::SecondStart start) {
    s->loop.post([s, start = std::move(start)] {
      s->deep_links->handle_second_instance(start.args, start.working_dir);
    });
  });
}

std::expected<void, std::string> write_bridge_file(Shell& shell) {
  // Needs a started bridge and a stored token, as both go into the file. Used at start-up and
  // again when a relaunch fails.
  auto dir = platform::known_folders::app_local_data_dir();
  if (!dir) return std::unexpected("local app data dir: " + dir.error());
  return shell.bridge_file.write(*dir, shell.bridge->port(), shell.token);
}

// Main thread. The new start must find no bridge.json and no lock, or it
// would hand its arguments to this process and end; its deep links were
// handled here already.
std::expected<void, std::string> relaunch(Shell& shell) {
  // The program is resolved before anything is given up: a failure here leaves the hooks unrun and
  // both the file and the lock in place.
  auto program = updater::own_program();
  if (!program) return std::unexpected(program.error());
  auto args = updater::relaunch_arguments(diagnostics::process_arguments());
  shell.app->run_shutdown_hooks();
  shell.bridge_file.remove();
  shell.primary.reset();
  auto started = updater::start_program(*program, args);
  if (!started) {
    // Still the one running instance: take the lock and the file back.
    auto instance = platform::single_instance::acquire(platform::known_folders::app_identifier(),
                                                       {args, std::string()});
    if (instance && instance->primary) {
      shell.primary = std::move(instance->primary);
      // The listener belonged to the Primary dropped above, so the newly acquired one needs its
      // own.
      listen_for_second_starts(shell);
    }
    if (auto written = write_bridge_file(shell); !written) {
      TORVEX_WARN(kTarget, "bridge file not restored", log::display("error", written.error()));
    }
    // The caller is told of the failed start even when the lock and the file were restored.
    return std::unexpected(started.error());
  }
  shell.trace.record("relaunch", std::to_string(*started));
  TORVEX_INFO(kTarget, "relaunching", log::display("pid", *started));
  // Posted, not called, so the caller gets its success result before the exit is carried out on a
  // later turn of the loop.
  shell.loop.post([&shell] { shell.app->exit(0); });
  return {};
}

// Sets up the application and opens the bridge to it. Errors come back as text, and run() then
// undoes what was already started. bridge.json is written last, so whoever finds it meets a bridge
// whose actions, services and event sink are in place.
std::expected<void, std::string> build_application(Shell& shell, const AppContext& context) {
  auto& app = *shell.app;
  // The AppHandle must be fully wired by now, because setup receives it.
  if (auto done = setup::setup_app(app); !done) return done;
  // Once logging is up: a missing diarization library is logged at start.
  (void)commands::diarize::shared_diarizer_library();

  auto token = bridge::generate_token();
  if (!token) return std::unexpected("bridge token: " + token.error());
  shell.token = *token;
  auto port = bridge_port();
  if (!port) return std::unexpected(port.error());
  bridge::BridgeOptions options;
  options.port = *port;
  options.token = *token;
  options.on_command = [&shell](dispatch::Request r) { deliver_command(shell, std::move(r)); };
  options.csp = context.csp;
  options.scope = context.asset_scope;
  auto started = bridge::Bridge::start(shell.runtime, std::move(options));
  if (!started) return std::unexpected(started.error());
  shell.bridge = std::move(*started);
  // The sink holds a plain Bridge pointer. That is why run() clears the sink before it stops the
  // bridge, on the failure road as well as the normal one.
  shell.bus.set_webview_sink(
      [b = shell.bridge.get()](std::string_view event, std::string_view payload) {
        b->broadcast(event, payload);
      });
  add_shell_controls(shell);
  shell.updater = std::make_unique<updater::Updater>(updater::configured_options());
  // The targets borrow the windows, the main window and the updater, so the Shell must keep them
  // alive for as long as the bridge serves requests.
  bridge::ServiceTargets targets{
      [&shell](std::function<void()> work) { shell.loop.post(std::move(work)); }, &shell.windows,
      shell.main_window.get()};
  targets.spawn_blocking = [&shell](std::function<void()> work) {
    shell.runtime.spawn_blocking(std::move(work));
  };
  targets.updater = shell.updater.get();
  targets.relaunch = [&shell] { return relaunch(shell); };
  bridge::add_services(*shell.bridge, std::move(targets));
  bridge::add_service_controls(*shell.bridge);
  // A browser's command line is readable by every local user: it carries
  // neither the token nor a launch code. The bridge answers the address with
  // a fresh code for each window the page trades for the token.
  shell.windows.set_content_url([b = shell.bridge.get()] { return b->launch_url(); });

  if (auto written = write_bridge_file(shell); !written) return written;
  shell.trace.record("bridge", "listening");
  return {};
}

}  // namespace

// Passed every event of the loop by run(). The shutdown hooks run on Exit, when leaving is
// settled, and not on ExitRequested, which can still be turned down.
void handle_run_event(const AppHandle& app, const RunEvent& event, ExitRequestApi& api) {
  switch (event.kind) {
    case RunEvent::Kind::Exit:
      app.run_shutdown_hooks();
      break;
    case RunEvent::Kind::ExitRequested:
      // Only an explicit exit with a code ends the process; losing the last
      // (hidden) window must not.
      if (!event.code) {
        // The test is for a code being present, not for its value: code 0 is a real exit, while an
        // absent code keeps the process alive.
        TORVEX_INFO(kTarget, kStayingAliveText);
        api.prevent_exit();
      }
      break;
  }
}

// Must be called on the main thread, which it names and then uses for the loop. Returns 101 when
// the scenario cannot be loaded, 0 when a running instance took over this start, 1 when that
// instance refused it, and otherwise the loop's code. A failed context or application build does
// not return but ends in stop_process.
int run() {
  base::set_current_thread_name("main");
  platform::known_folders::init_environment();
  // The simulated machine must be in place before anything reads it.
  if (auto world = sim_world::load_scenario_from_environment(); !world) {
    std::fprintf(stderr, "fatal error: %s\n", world.error().c_str());
    return kStartFailedCode;
  }
  // Kept on the heap so its address stays fixed; the callbacks below hold that address as a plain
  // pointer.
  auto shell = std::make_unique<Shell>();
  shell->trace.record("shell", shell_backend());

  platform::shell::AppBuilder builder(shell->states, shell->trace);
  register_managed_states(builder, [s = shell.get()](std::function<void()> task) {
    s->runtime.spawn(std::move(task));
  });
  add_shell_services(builder);

  // The table is filled before the bridge starts, so no request meets it half full. A command
  // missing from these calls is answered with the not-found text.
  commands::register_core_commands(shell->commands);
  auth::register_auth_commands(shell->commands);
  cloud_sync::register_cloud_sync_commands(shell->commands);
  commands::cloud::register_cloud_clip_commands(shell->commands);
  commands::cloud::register_cloud_share_commands(shell->commands);
  commands::cloud::register_cloud_copy_commands(shell->commands);
  commands::cloud::register_cloud_download_commands(shell->commands);
  commands::library::register_library_commands(shell->commands);
  commands::register_system_commands(shell->commands);
  commands::recording::register_recording_commands(shell->commands);
  commands::storage::register_storage_commands(shell->commands);
  commands::editor_project::register_editor_project_commands(shell->commands);
  commands::exporting::register_export_commands(shell->commands);
  commands::caption_jobs::register_caption_job_commands(shell->commands);
  commands::transcribe::register_transcribe_commands(shell->commands);
  commands::diarize::register_diarize_commands(shell->commands);
  input_host::register_input_host_commands(shell->commands);
  shell->trace.record("install", "setup_app");
  shell->trace.record("install", "handle_window_event");
  shell->trace.record("install", "dispatch_command");

  std::optional<AppContext> context;
  std::string context_error;
  // The lambda writes to this frame's locals without a lock. That works because run_on_large_stack
  // joins its thread before it returns, so the results are complete when they are read below.
  auto threaded = run_on_large_stack([&] {
    auto built = build_app_context();
    if (built) {
      context = std::move(*built);
    } else {
      context_error = built.error();
    }
  });
  if (!threaded)
    stop_process(shell->runtime, "fatal error: unable to create thread with 8MiB stack");
  // The thread ran but the build failed; context_error carries the reason out of the body, as the
  // helper reports thread failures alone.
  if (!context) {
    stop_process(shell->runtime,
                 "the generated application context failed during creation: " + context_error);
  }
  shell->trace.record("context", "built");

  // One process per user: a second start hands over its arguments and ends.
  std::error_code cwd_error;
  // The error_code form does not throw when the working directory is gone; an empty path is then
  // handed over instead.
  const auto cwd = std::filesystem::current_path(cwd_error);
  auto instance = platform::single_instance::acquire(
      platform::known_folders::app_identifier(),
      {diagnostics::process_arguments(), cwd_error ? std::string() : cwd.string()});
  if (instance && !instance->primary && instance->refused) {
    // Another instance runs: this start never becomes a second one.
    std::fprintf(stderr, "torvex: another instance is running and did not take this start: %s\n",
                 instance->refused->c_str());
    shell->trace.record("single-instance", "refused");
    return 1;
  }
  // This start was handed over, so it ends as a success before setup_app runs or bridge.json is
  // written.
  if (instance && !instance->primary) {
    shell->trace.record("single-instance", "forwarded");
    return 0;
  }
  // An unavailable lock is not fatal: the process goes on with an empty primary, and the listener
  // for second starts is skipped further down.
  if (!instance) {
    TORVEX_WARN(kTarget, "single-instance lock unavailable",
                log::display("error", instance.error()));
  } else {
    shell->primary = std::move(instance->primary);
  }

  shell->app = std::make_unique<AppHandle>(shell->states);
  auto& app = *shell->app;
  Shell* s = shell.get();
  app.set_shell_events(&shell->bus);
  // An exit asked of the AppHandle ends up here and stops the loop with the given code, so
  // teardown after loop.run still takes place.
  app.set_exit_handler([s](int code) {
    s->trace.record("exit", std::to_string(code));
    s->loop.exit(code);
  });
  app.set_spawners([s](AppHandle::Task t) { s->runtime.spawn(std::move(t)); },
                   [s](AppHandle::Task t) { s->runtime.spawn_blocking(std::move(t)); });
  app.set_command_spawner([s](AppHandle::Task t) { s->runtime.spawn_command(std::move(t)); });
  app.set_runtime(&s->runtime);
  // Events and the main window need each other. The events object is made first and looks the
  // window up at each call, so the null test covers the time until the window is created below.
  shell->events = std::make_unique<events::FrontendEvents>(events::Shell{
      [s](std::string_view event, const std::string& payload) { s->bus.emit(event, payload); },
      [s] { return s->main_window && s->main_window->exists(); }});
  app.set_events(shell->events.get());

  window::Deps window_deps;
  window_deps.host = &shell->windows;
  window_deps.events = shell->events.get();
  window_deps.spawn = [s](std::function<void()> t) { s->runtime.spawn(std::move(t)); };
  window_deps.started_minimized = setup::started_minimized();
  window_deps.run_on_main = [s](std::function<void()> work) { s->loop.post(std::move(work)); };
  shell->main_window = std::make_unique<window::MainWindow>(std::move(window_deps));
  app.set_main_window(shell->main_window.get());
  app.set_window_host(&shell->windows);
  app.set_shortcuts(&shell->shortcuts);
  shell->shortcuts.set_handler([&app](const platform::shell::shortcut::Shortcut& shortcut,
                                      const platform::shell::shortcut::ShortcutEvent& event) {
    hotkeys::on_global_shortcut(app, shortcut, event);
  });
  shell->deep_links = std::make_unique<deep_links::DeepLinks>(deep_links::Targets{
      .emit_when_ready =
          [s](const records::OAuthCallbackPayload& payload) {
            s->events->emit_when_ready(deep_links::kOAuthCallbackEvent, payload);
          },
      .show_main_window = [s] { s->main_window->show(); },
      .announce = [s](std::span<const std::string> args) { announce_deep_links(*s, args); },
      .accept_callback =
          [auth = shell->states.state<auth::AuthState>()](std::optional<std::string_view> state,
                                                          const records::OAuthCallbackPayload& p) {
            // A missing AuthState counts as not accepted. Only the presence of an error is passed
            // on here, not its content.
            return auth && auth->flows().accept_callback(state, p.ticket, p.error.has_value());
          },
  });
  app.set_deep_links(shell->deep_links.get());
  // Comes after deep_links is set, because a second start's posted work uses it without a null
  // check.
  if (shell->primary) listen_for_second_starts(*shell);

  // The callback runs on the signal thread, so it only posts to the loop. It is installed before
  // the bridge is started, hence the null check on the bridge inside.
  install_quit_signals([s] {
    s->loop.post([s] {
      // With no page listening there is nobody to give the grace to.
      if (!s->bridge || s->bridge->listener_count() == 0) {
        // exchange returns the old value: the first request sees false and goes on to exit, while
        // a later one sees true and stops here.
        if (quit_requested_flag().exchange(true)) return;
        s->trace.record("quit", "signal");
        s->app->exit(0);
        return;
      }
      // With a page listening, the signal takes the same path as the tray menu's "quit" entry.
      platform::tray::raise_menu_event("quit");
    });
  });

  // The build can fail at several points, so the cleanup below has to cope with parts that do not
  // exist yet.
  if (auto built = build_application(*shell, *context); !built) {
    TORVEX_ERROR(kTarget, "failed to build application", log::display("error", built.error()));
    // What setup already started (the key-polling thread) ends before exit's teardown.
    app.run_shutdown_hooks();
    diagnostics::flush_crash_reports();
    shell->bus.set_webview_sink({});
    // The bridge is null when the failure came before it started, for example from a bad port or a
    // token that could not be generated.
    if (shell->bridge) shell->bridge->stop();
    stop_quit_signals();
    shell->bridge_file.remove();
    stop_process(shell->runtime, "fatal error: error while running application: " + built.error());
  }

  TORVEX_INFO(kTarget, "event loop starting");
  // Blocks the main thread until the loop ends; work posted by the pools, the bridge and the
  // signal thread runs inside this call.
  int code = shell->loop.run(
      [&app](const RunEvent& event, ExitRequestApi& api) { handle_run_event(app, event, api); });
  // From here on, whatever still calls in is shut off before what it uses: signals no longer quit,
  // events no longer reach the bridge, then the window, tray, bridge and updater stop. The pools
  // come after them, and all of this happens before the Shell is destroyed, because pool tasks
  // hold a plain pointer to it.
  stop_quit_signals();
  shell->bus.set_webview_sink({});
  shell->main_window->shutdown();
  tray::shutdown();
  shell->bridge->stop();
  shell->updater->stop();
  shell->runtime.stop();
  shell->bridge_file.remove();
  // Threads left to end on their stop flags must not outlive the shell.
  if (!base::wait_for_detached_threads(kDetachedThreadsWait)) {
    TORVEX_WARN(kTarget, "background threads still running at exit");
  }
  TORVEX_INFO(kTarget, "exiting", log::display("code", code));
  diagnostics::flush_crash_reports();
  return code;
}

}  // namespace torvex::app
