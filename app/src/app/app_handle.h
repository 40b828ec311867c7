#pragma once
// The application handle commands receive: the way to the managed state,
// events, the asynchronous runtime and process exit. Shared by every thread;
// its setters are called during start-up, before other threads use it.

#include <functional>
#include <utility>
#include <vector>

#include "platform/shell/managed_state.h"

namespace torvex::events {
class FrontendEvents;
}
namespace torvex::platform::shell {
class EventBus;
}

namespace torvex::window {
class MainWindow;
}
namespace torvex::deep_links {
class DeepLinks;
}
namespace torvex::platform::shell::window {
class Host;
}
namespace torvex::platform::shell::shortcut {
class Service;
}

namespace torvex::bridge {
class Runtime;
}

namespace torvex::app {

class AppHandle {
 public:
  explicit AppHandle(platform::shell::ManagedState& states) : states_(states) {}

  platform::shell::ManagedState& states() const { return states_; }

  /// Event delivery to the interface; nullptr until start-up installs it.
  events::FrontendEvents* events() const { return events_; }
  void set_events(events::FrontendEvents* events) { events_ = events; }

  /// The shell's named events (native listeners such as the deep-link
  /// one); nullptr until start-up installs them.
  platform::shell::EventBus* shell_events() const { return shell_events_; }
  void set_shell_events(platform::shell::EventBus* bus) { shell_events_ = bus; }

  /// Window "main" and its life cycle; nullptr until start-up installs it.
  window::MainWindow* main_window() const { return main_window_; }
  void set_main_window(window::MainWindow* w) { main_window_ = w; }
  /// The shell's windows and notifications; nullptr until start-up.
  platform::shell::window::Host* window_host() const { return window_host_; }
  void set_window_host(platform::shell::window::Host* host) { window_host_ = host; }
  /// The global-shortcut service; nullptr until start-up.
  platform::shell::shortcut::Service* shortcuts() const { return shortcuts_; }
  void set_shortcuts(platform::shell::shortcut::Service* service) { shortcuts_ = service; }
  /// The sign-in callback links; nullptr until start-up.
  deep_links::DeepLinks* deep_links() const { return deep_links_; }
  void set_deep_links(deep_links::DeepLinks* links) { deep_links_ = links; }

  /// Installs what `exit` does (the shell's event loop stop).
  void set_exit_handler(std::function<void(int)> handler) { exit_ = std::move(handler); }
  /// Asks the process to exit with `code`; a no-op until a handler is set.
  void exit(int code) const {
    if (exit_) exit_(code);
  }

  using Task = std::function<void()>;
  /// Installs the runtime's worker pool and blocking pool.
  void set_spawners(std::function<void(Task)> spawn, std::function<void(Task)> spawn_blocking) {
    spawn_ = std::move(spawn);
    spawn_blocking_ = std::move(spawn_blocking);
  }
  /// Runs `task` on the worker pool (dropped until a runtime is installed).
  void spawn(Task task) const {
    if (spawn_) spawn_(std::move(task));
  }
  /// Runs long blocking work on the blocking pool.
  void spawn_blocking(Task task) const {
    if (spawn_blocking_) spawn_blocking_(std::move(task));
  }
  /// Installs the runtime's command pool.
  void set_command_spawner(std::function<void(Task)> spawn) { spawn_command_ = std::move(spawn); }
  /// Runs the rest of a command body that waited its turn (computing, never
  /// waiting on this pool) on the command pool, away from the network
  /// threads; on the worker pool until a command pool is installed.
  void spawn_command(Task task) const {
    if (spawn_command_) return spawn_command_(std::move(task));
    spawn(std::move(task));
  }

  /// The runtime itself, for coroutines on its io_context; nullptr until
  /// start-up installs it.
  bridge::Runtime* runtime() const { return runtime_; }
  void set_runtime(bridge::Runtime* runtime) { runtime_ = runtime; }

  /// Adds work for the exit event (the elevated-input client's shutdown).
  /// Start-up only.
  void add_shutdown_hook(Task hook) { shutdown_hooks_.push_back(std::move(hook)); }
  /// Runs the hooks in the order added; main thread, at exit or before a
  /// relaunch. Later calls do nothing: a hook may join a thread.
  void run_shutdown_hooks() const {
    if (shutdown_hooks_ran_) return;
    shutdown_hooks_ran_ = true;
    for (const auto& hook : shutdown_hooks_) hook();
  }

 private:
  platform::shell::ManagedState& states_;
  std::function<void(int)> exit_;
  std::function<void(Task)> spawn_;
  std::function<void(Task)> spawn_blocking_;
  std::function<void(Task)> spawn_command_;
  std::vector<Task> shutdown_hooks_;
  bridge::Runtime* runtime_ = nullptr;
  mutable bool shutdown_hooks_ran_ = false;
  events::FrontendEvents* events_ = nullptr;
  platform::shell::EventBus* shell_events_ = nullptr;
  window::MainWindow* main_window_ = nullptr;
  platform::shell::window::Host* window_host_ = nullptr;
  deep_links::DeepLinks* deep_links_ = nullptr;
  platform::shell::shortcut::Service* shortcuts_ = nullptr;
};

}  // namespace torvex::app
