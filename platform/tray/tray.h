#pragma once
// Stand-in of the system tray: one icon with an id, a tooltip, a menu and the
// current image, plus the desktop's theme and display scale. Nothing is
// drawn; tests and the headless shell controls read the state and raise the
// click and menu events through the handlers installed here.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torvex::platform::tray {

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
};

/// Pointer events on the icon, as the shell reports them.
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
struct IconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

/// A decoded image: RGBA rows, top first.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  Image icon;
  std::function<void(const IconEvent&)> on_icon_event;
  std::function<void(const std::string& menu_id)> on_menu_event;
};

/// Creates the tray icon (one per process). Error: the scripted creation
/// failure.
std::expected<void, std::string> create(TrayOptions options);
/// Replaces the icon's image; an error when no tray exists.
std::expected<void, std::string> set_icon(Image image);

/// What the tray shows now (none before `create`).
struct State {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  Image icon;
  std::uint64_t icon_changes = 0;
};
std::optional<State> state();

/// Raise a user action, as the shell delivers it (on the caller's thread).
void raise_icon_event(const IconEvent& event);
void raise_menu_event(const std::string& menu_id);

/// The desktop: light theme or not, and the primary monitor's scale (none:
/// unknown). Read from the sim controls, else TORVEX_SIM_LIGHT_THEME=1 and
/// TORVEX_SIM_SCALE=<number>.
bool system_uses_light_theme();
std::optional<double> primary_monitor_scale();

}  // namespace torvex::platform::tray
