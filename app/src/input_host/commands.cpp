#include "app/src/input_host/commands.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/src/app/app_handle.h"
#include "app/src/bridge/runtime.h"
#include "app/src/events/frontend_events.h"
#include "app/src/input_host/launch.h"
#include "app/src/input_host/session.h"
#include "app/src/records/events.h"
#include "app/src/settings/settings_file.h"
#include "core/src/input_host/elevated_hotkey.h"
#include "core/src/json/codec.h"
#include "platform/sim/elevation.h"

namespace torvex::input_host {

namespace {

using records::InputHostStatus;
using StatusResult = TextResult<InputHostStatus>;

// Holds the operation lock until the coroutine frame that took it ends.
class OperationGuard {
 public:
  explicit OperationGuard(Controller& control) : control_(control) {}
  ~OperationGuard() { control_.operation_lock().release(); }
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;

 private:
  Controller& control_;
};

net::awaitable<void> take_operation_lock(Controller& control) {
  auto wake = std::make_shared<Wakeup>();
  auto granted = std::make_shared<std::atomic<bool>>(false);
  control.operation_lock().acquire([granted, notify = wake->notifier()] {
    granted->store(true);
    notify();
  });
  while (!granted->load()) co_await wake->wait();
}

void emit_status(app::AppHandle& app, const InputHostStatus& status) {
  if (auto* events = app.events()) {
    events->emit(records::event_name(records::Event::InputHostStatus), status);
  }
}

net::awaitable<StatusResult> compute_input_host_status(app::AppHandle& app) {
  auto& control = controller(app);
  auto probed = start_blocking<InputHostStatus>(app, control.ports().probe_status);
  auto result = co_await await_cell<InputHostStatus>(probed, control.timers(), std::nullopt,
                                                     "task failed: never ran");
  if (!*result) co_return std::unexpected(std::move(result->error()));
  co_return control.store_probe(**result);
}

// A command's answer: a fresh probe, announced to every window.
net::awaitable<StatusResult> announce_status(app::AppHandle& app) {
  auto status = co_await compute_input_host_status(app);
  if (status) emit_status(app, *status);
  co_return status;
}

bool ready_for_session(const InputHostStatus& status) {
  return status.installed && status.enabled && !status.update_required && !status.legacy_tasks;
}

std::string owner_arguments(std::string_view verb, std::uint32_t pid, std::uint64_t start) {
  return std::string(verb) + " --owner-pid " + std::to_string(pid) + " --owner-start " +
         std::to_string(start);
}

// The opening of the commands that change the installation: refused while
// shutting down, the session stopped first, and still the newest request.
net::awaitable<TextResult<void>> stop_for_change(app::AppHandle& app, Controller& control,
                                                 std::uint64_t generation) {
  if (auto allowed = control.check_request_allowed(); !allowed) co_return allowed;
  if (auto stopped = co_await stop_session_and_confirm(app); !stopped) co_return stopped;
  co_return control.ensure_current(generation);
}

net::awaitable<StatusResult> status_command(app::AppHandle& app) {
  auto& control = controller(app);
  co_await take_operation_lock(control);
  OperationGuard guard(control);
  co_return co_await compute_input_host_status(app);
}

net::awaitable<StatusResult> install_command(app::AppHandle& app) {
  auto& control = controller(app);
  const auto generation = control.begin_generation(true);
  co_await take_operation_lock(control);
  OperationGuard guard(control);
  if (auto ready = co_await stop_for_change(app, control, generation); !ready)
    co_return std::unexpected(ready.error());
  auto bootstrap = shipped_helper_path(kBootstrapFileName);
  if (!bootstrap) co_return std::unexpected(std::move(bootstrap.error()));
  if (auto ran =
          co_await run_elevated_helper(app, bootstrap->string(), "--install", "installation");
      !ran) {
    co_return std::unexpected(ran.error());
  }
  auto status = co_await compute_input_host_status(app);
  if (!status) co_return status;
  if (!status->installed || status->update_required || status->legacy_tasks) {
    co_return std::unexpected(
        std::string("the installer exited but the protected helper or legacy-task cleanup could "
                    "not be verified"));
  }
  if (status->enabled) {
    if (auto started = co_await start_session_and_wait_ready(app, generation); !started) {
      control.set_session_error(generation, started.error());
    }
  }
  co_return co_await announce_status(app);
}

net::awaitable<StatusResult> enable_command(app::AppHandle& app) {
  auto& control = controller(app);
  const auto generation = control.begin_generation(false);
  co_await take_operation_lock(control);
  OperationGuard guard(control);
  if (auto allowed = control.check_request_allowed(); !allowed)
    co_return std::unexpected(allowed.error());
  if (auto current = control.ensure_current(generation); !current)
    co_return std::unexpected(current.error());
  auto status = co_await compute_input_host_status(app);
  if (!status) co_return status;
  if (!status->active) {
    if (auto stopped = co_await stop_session_and_confirm(app); !stopped) {
      co_return std::unexpected(stopped.error());
    }
    if (auto current = control.ensure_current(generation); !current) {
      co_return std::unexpected(current.error());
    }
    if (!ready_for_session(*status)) {
      const auto config = settings::load();
      if (auto checked = validate_elevated_hotkeys(config.recording.hotkey_clip,
                                                   config.recording.hotkey_toggle);
          !checked) {
        co_return std::unexpected(std::move(checked.error()));
      }
      auto bootstrap = shipped_helper_path(kBootstrapFileName);
      if (!bootstrap) co_return std::unexpected(std::move(bootstrap.error()));
      auto owner = control.ports().owner_identity();
      if (!owner) co_return std::unexpected(std::move(owner.error()));
      auto ran = co_await run_elevated_helper(
          app, bootstrap->string(), owner_arguments("--enable", owner->pid, owner->creation_time),
          "authorization");
      if (!ran) co_return std::unexpected(ran.error());
    }
    status = co_await compute_input_host_status(app);
    if (!status) co_return status;
    if (!ready_for_session(*status)) {
      co_return std::unexpected(
          std::string("administrator approval did not produce a valid persistent admin-game hotkey "
                      "authorization"));
    }
    if (auto started = co_await start_session_and_wait_ready(app, generation); !started) {
      co_return std::unexpected(started.error());
    }
  }
  co_return co_await announce_status(app);
}

net::awaitable<StatusResult> disable_command(app::AppHandle& app) {
  auto& control = controller(app);
  const auto generation = control.begin_generation(true);
  co_await take_operation_lock(control);
  OperationGuard guard(control);
  if (auto ready = co_await stop_for_change(app, control, generation); !ready)
    co_return std::unexpected(ready.error());
  auto status = co_await compute_input_host_status(app);
  if (!status) co_return status;
  if (status->enabled) {
    const auto& ports = control.ports();
    if (auto verified = ports.verify_maintenance_program(); !verified) {
      co_return std::unexpected(verified.error());
    }
    auto program = ports.maintenance_program_path();
    if (!program) co_return std::unexpected(std::move(program.error()));
    auto owner = ports.owner_identity();
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    auto ran = co_await run_elevated_helper(
        app, *program, owner_arguments("--disable", owner->pid, owner->creation_time),
        "authorization removal");
    if (!ran) co_return std::unexpected(ran.error());
  }
  co_return co_await announce_status(app);
}

// Runs a command body as a coroutine and answers its reply when it ends;
// the worker that dispatched it is free at once.
dispatch::Deferred answer_later(app::AppHandle& app, const dispatch::Request& request,
                                net::awaitable<StatusResult> (*body)(app::AppHandle&)) {
  auto* runtime = app.runtime();
  if (runtime == nullptr) {
    request.reply.reject("the asynchronous runtime is not running");
    return {};
  }
  net::co_spawn(
      runtime->io_context(),
      [&app, body, reply = request.reply]() -> net::awaitable<void> {
        auto status = co_await body(app);
        if (!status) {
          reply.reject(std::move(status.error()));
          co_return;
        }
        auto text = json::to_text(*status);
        if (!text) {
          reply.reject(std::move(text.error()));
          co_return;
        }
        reply.resolve(std::move(*text));
      },
      net::detached);
  return {};
}

net::awaitable<void> run_input_host_startup(app::AppHandle& app, std::uint64_t generation) {
  auto& control = controller(app);
  co_await take_operation_lock(control);
  OperationGuard guard(control);
  if (!control.ensure_current(generation)) co_return;
  auto status = co_await compute_input_host_status(app);
  if (!status) {
    control.set_session_error(generation, std::move(status.error()));
    co_return;
  }
  if (!ready_for_session(*status)) co_return;
  if (auto allowed = control.check_request_allowed(); !allowed) {
    control.set_session_error(generation, allowed.error());
    co_return;
  }
  if (auto started = co_await start_session_and_wait_ready(app, generation); !started) {
    control.set_session_error(generation, started.error());
  }
}

}  // namespace

void register_input_host_commands(dispatch::CommandTable& table) {
  using dispatch::Mode;
  table.add(dispatch::command(
      "input_host_status", Mode::Async,
      [](app::AppHandle& app, const dispatch::Request& request) {
        return answer_later(app, request, status_command);
      },
      dispatch::app_handle(), dispatch::whole_request()));
  table.add(dispatch::command(
      "install_input_host", Mode::Async,
      [](app::AppHandle& app, const dispatch::Request& request) {
        return answer_later(app, request, install_command);
      },
      dispatch::app_handle(), dispatch::whole_request()));
  table.add(dispatch::command(
      "set_input_host_enabled", Mode::Async,
      [](app::AppHandle& app, bool enabled, const dispatch::Request& request) {
        return answer_later(app, request, enabled ? enable_command : disable_command);
      },
      dispatch::app_handle(), dispatch::arg<bool>("enabled"), dispatch::whole_request()));
}

void start_input_host(app::AppHandle& app, SessionPorts ports,
                      std::shared_ptr<platform::clock::Clock> clock) {
  auto control = std::make_shared<Controller>(
      std::move(clock), std::move(ports),
      [&app](const InputHostStatus& status) { emit_status(app, status); });
  app.states().manage(control);
  app.add_shutdown_hook([&app] {
    auto& control = controller(app);
    control.shutdown();
    // The session's teardown (its own waits end within 14 s) must finish
    // before the runtime stops: its launch task holds a pool thread that
    // the runtime's stop joins.
    auto watch = control.with_state(
        [](ControllerState& s) { return s.session ? s.session->shutdown : nullptr; });
    if (watch) watch->wait_settled(control.timers().clock(), std::chrono::seconds(15));
    // A prompt nobody answers would keep its pool thread from the exit's join.
    platform::sim::elevation::close_prompts();
  });
  const auto generation = control->begin_generation(false);
  if (auto* runtime = app.runtime()) {
    net::co_spawn(runtime->io_context(), run_input_host_startup(app, generation), net::detached);
  }
}

void start_input_host(app::AppHandle& app) {
  auto clock = platform::clock::default_clock();
  start_input_host(app, real_ports(clock), clock);
}

}  // namespace torvex::input_host
