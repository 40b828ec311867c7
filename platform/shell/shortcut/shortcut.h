#pragma once
// The shell's global-shortcut service: accelerator texts ("Ctrl+Shift+B",
// parts joined by "+", any order, letter case ignored) parsed into shortcuts,
// registered with the system, and key events for registered ones handed to
// one handler on the main thread. Stood in by a registry of our own: the
// headless control (POST /shell/shortcut) delivers the key events. Every
// operation can fail per accelerator through sim.h; registrations are
// written to the shell trace. Thread-safe.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/shell/trace.h"

namespace torvex::platform::shell::shortcut {

enum Modifier : std::uint32_t { kCtrl = 1, kShift = 2, kAlt = 4, kSuper = 8 };

struct Shortcut {
  std::uint32_t modifiers = 0;  // Modifier bits
  std::uint16_t key = 0;        // the key's virtual-key code
  /// Equal for equal modifiers and key, whatever the text looked like.
  std::uint32_t id() const { return (modifiers << 16) | key; }
};

/// Modifier words: ctrl, control, commandorcontrol; shift; alt, option; win,
/// cmd, meta, super, command. Keys: A-Z, 0-9, F1-F24, Space, Tab, Enter,
/// Escape, Insert, Delete, Home, End, PageUp, PageDown, Up, Down, Left,
/// Right (also ArrowUp ...), Pause. Exactly one key; no empty part.
std::expected<Shortcut, std::string> parse(std::string_view accelerator);

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
  std::uint32_t id = 0;
  ShortcutState state = ShortcutState::Pressed;
};

class Service {
 public:
  using Handler = std::function<void(const Shortcut&, const ShortcutEvent&)>;
  using Poster = std::function<void(std::function<void()>)>;

  /// `run_on_main` queues the handler calls on the main thread.
  Service(Trace* trace, Poster run_on_main) : trace_(trace), run_on_main_(std::move(run_on_main)) {}

  /// The one event handler (start-up, before any registration).
  void set_handler(Handler handler);

  std::expected<bool, std::string> is_registered(std::string_view accelerator);
  /// Fails for a text that does not parse or a shortcut already registered.
  std::expected<void, std::string> register_shortcut(std::string_view accelerator);
  /// Fails for a text that does not parse or a shortcut not registered.
  std::expected<void, std::string> unregister(std::string_view accelerator);

  /// A key event, as the system would report it: queued for the handler
  /// when the shortcut is registered (true), dropped otherwise (false).
  std::expected<bool, std::string> deliver(std::string_view accelerator, ShortcutState state);

 private:
  Trace* trace_;
  Poster run_on_main_;
  std::mutex mutex_;
  Handler handler_;                                  // guarded by mutex_
  std::map<std::uint32_t, std::string> registered_;  // id -> text; guarded by mutex_
};

}  // namespace torvex::platform::shell::shortcut
