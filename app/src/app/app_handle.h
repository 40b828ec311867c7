#pragma once
// The application handle commands receive: the way to the managed state and
// to process exit. Shared by every thread; later parts add events and the
// main window.

#include <functional>

#include "platform/shell/managed_state.h"

namespace torvex::events {
class FrontendEvents;
}

namespace torvex::app {

class AppHandle {
 public:
  explicit AppHandle(platform::shell::ManagedState& states) : states_(states) {}

  platform::shell::ManagedState& states() const { return states_; }

  /// Event delivery to the interface; nullptr until start-up installs it.
  events::FrontendEvents* events() const { return events_; }
  void set_events(events::FrontendEvents* events) { events_ = events; }

  /// Installs what `exit` does (the shell's event loop stop).
  void set_exit_handler(std::function<void(int)> handler) { exit_ = std::move(handler); }
  /// Asks the process to exit with `code`; a no-op until a handler is set.
  void exit(int code) const {
    if (exit_) exit_(code);
  }

 private:
  platform::shell::ManagedState& states_;
  std::function<void(int)> exit_;
  events::FrontendEvents* events_ = nullptr;
};

}  // namespace torvex::app
