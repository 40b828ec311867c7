#pragma once
// Events to the web interface. One-shot notices emitted before the interface
// reported ready (or while no main window exists) wait in a list of at most
// 32 and are replayed, oldest first, by `mark_frontend_ready`. Shared by all
// threads; the pending list has its own lock, emitting happens outside it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/json/codec.h"
#include "core/src/json/value.h"

namespace torvex::events {

/// The shell side: sends one event to every webview and listener, and says
/// whether window "main" exists. Emit errors are the shell's to swallow.
struct Shell {
  std::function<void(std::string_view event, const std::string& payload_json)> emit;
  std::function<bool()> main_window_exists;
};

class FrontendEvents {
 public:
  static constexpr std::size_t kMaxPending = 32;

  explicit FrontendEvents(Shell shell);

  /// Emits at once, ready or not (state events the interface can ask for).
  template <typename T>
  void emit(std::string_view event, const T& payload) {
    if (auto text = json::to_text(payload)) send(event, *text);
  }

  /// Emits at once when ready and window "main" exists, else queues the
  /// payload as a free value. A payload without a JSON form is dropped.
  template <typename T>
  void emit_when_ready(std::string_view event, const T& payload) {
    auto text = json::to_text(payload);
    if (!text) return;
    emit_text_when_ready(event, std::move(*text));
  }

  /// The body of `ui_ready`: sets the ready flag and replays what waited.
  void mark_frontend_ready();

  /// The main window's interface is gone (the hidden window was destroyed).
  void mark_frontend_unloaded();

  bool frontend_ready() const { return ready_.load(); }
  std::size_t pending_count() const;

 private:
  void emit_text_when_ready(std::string_view event, std::string payload_json);
  void send(std::string_view event, const std::string& payload_json) const;

  Shell shell_;
  std::atomic<bool> ready_{false};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Value>> pending_;  // guarded by mutex_
};

}  // namespace torvex::events
