#pragma once
// The shell services the interface reaches through /service/<name> beside
// the commands: window controls, the version, autostart, file dialogs and
// the write-only clipboard; and the headless controls that answer dialogs
// and read the clipboard (/shell/dialog-answer, /shell/clipboard).

#include <functional>

#include "app/src/bridge/bridge.h"
#include "app/src/window/main_window.h"
#include "platform/shell/window/window.h"

namespace torvex::bridge {

struct ServiceTargets {
  /// Runs window work on the main thread, where the window handlers live.
  std::function<void(std::function<void()>)> run_on_main;
  platform::shell::window::Host* windows = nullptr;
  window::MainWindow* main_window = nullptr;
};

void add_services(Bridge& bridge, ServiceTargets targets);
void add_service_controls(Bridge& bridge);

}  // namespace torvex::bridge
