#pragma once
// The shell services the interface reaches through /service/<name> beside
// the commands: window controls, the version, autostart, file dialogs, the
// write-only clipboard, the updater and the relaunch; and the headless controls that answer dialogs
// and read the clipboard (/shell/dialog-answer, /shell/clipboard).

#include <expected>
#include <functional>
#include <string>

#include "app/src/bridge/bridge.h"
#include "app/src/window/main_window.h"
#include "platform/shell/window/window.h"

namespace torvex::updater {
class Updater;
}

namespace torvex::bridge {

struct ServiceTargets {
  /// Runs window work on the main thread, where the window handlers live.
  std::function<void(std::function<void()>)> run_on_main;
  platform::shell::window::Host* windows = nullptr;
  window::MainWindow* main_window = nullptr;
  /// Runs work that waits on the network (the updater's calls).
  std::function<void(std::function<void()>)> spawn_blocking;
  /// Null: updates are not configured.
  updater::Updater* updater = nullptr;
  /// Main thread: ends this process into a new start of the program once
  /// the current task is done, or says why it cannot.
  std::function<std::expected<void, std::string>()> relaunch;
};

void add_services(Bridge& bridge, ServiceTargets targets);
void add_service_controls(Bridge& bridge);

}  // namespace torvex::bridge
