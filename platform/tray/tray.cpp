/*
 * Keeps one simulated tray icon and the desktop settings in a single mutex-guarded object. The
 * tray must be created before its image can be changed, and events raised without a tray are
 * dropped. Handlers are copied under the lock and called after it is released. Theme and scale
 * come from the control values when set, otherwise from environment variables read at each call.
 */
#include "platform/tray/tray.h"

#include <cstdlib>
#include <mutex>

#include "platform/tray/sim.h"

namespace torvex::platform::tray {
namespace {

// The mutex guards all the other fields. An empty tray means none exists, and empty light or scale
// hands the question to the environment.
struct World {
  std::mutex mutex;
  std::optional<TrayOptions> tray;
  std::uint64_t icon_changes = 0;
  std::optional<bool> light;
  std::optional<double> scale;
  std::optional<std::string> create_failure;
};

World& world() {
  static World w;
  return w;
}

}  // namespace

std::expected<void, std::string> create(TrayOptions options) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  // The scripted failure is checked first, so it also hides the error for an existing tray.
  if (w.create_failure) return std::unexpected(*w.create_failure);
  if (w.tray) return std::unexpected(std::string("tray icon already exists"));
  w.tray = std::move(options);
  w.icon_changes = 0;
  return {};
}

std::expected<void, std::string> set_icon(Image image) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  if (!w.tray) return std::unexpected(std::string("no tray icon"));
  w.tray->icon = std::move(image);
  // Counts replacements, not differences: setting an identical image adds one too. The image given
  // to create isn't counted.
  ++w.icon_changes;
  return {};
}

std::optional<State> state() {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  if (!w.tray) return std::nullopt;
  // Returns a copy, so the caller can read it without the lock; the handlers are left out.
  return State{w.tray->id,   w.tray->tooltip, w.tray->menu, w.tray->menu_on_left_click,
               w.tray->icon, w.icon_changes};
}

void raise_icon_event(const IconEvent& event) {
  std::function<void(const IconEvent&)> handler;
  {
    auto& w = world();
    std::lock_guard lock(w.mutex);
    // Copying the handler out lets it call set_icon or state. Run under the lock, it would block
    // on the non-recursive mutex that its own thread holds.
    if (w.tray) handler = w.tray->on_icon_event;
  }
  if (handler) handler(event);
}

void raise_menu_event(const std::string& menu_id) {
  std::function<void(const std::string&)> handler;
  {
    auto& w = world();
    std::lock_guard lock(w.mutex);
    if (w.tray) handler = w.tray->on_menu_event;
  }
  if (handler) handler(menu_id);
}

bool system_uses_light_theme() {
  {
    auto& w = world();
    std::lock_guard lock(w.mutex);
    if (w.light) return *w.light;
  }
  const char* v = std::getenv("TORVEX_SIM_LIGHT_THEME");
  // Only the exact text "1" means light; an unset variable or "true" means dark.
  return v != nullptr && std::string_view(v) == "1";
}

std::optional<double> primary_monitor_scale() {
  {
    auto& w = world();
    std::lock_guard lock(w.mutex);
    if (w.scale) return *w.scale;
  }
  const char* v = std::getenv("TORVEX_SIM_SCALE");
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const double scale = std::strtod(v, &end);
  // The whole text must be a number: "1.5" is accepted, while "150%" stops at '%' and is rejected.
  // Writing the test as !(scale > 0) rejects NaN along with zero and negatives.
  if (*end != '\0' || !(scale > 0)) return std::nullopt;
  return scale;
}

}  // namespace torvex::platform::tray

namespace torvex::platform::sim::tray {

void set_light_theme(std::optional<bool> light) {
  auto& w = platform::tray::world();
  std::lock_guard lock(w.mutex);
  w.light = light;
}

void set_scale(std::optional<double> scale) {
  auto& w = platform::tray::world();
  std::lock_guard lock(w.mutex);
  w.scale = scale;
}

void fail_create(std::optional<std::string> text) {
  auto& w = platform::tray::world();
  std::lock_guard lock(w.mutex);
  w.create_failure = std::move(text);
}

void reset() {
  auto& w = platform::tray::world();
  std::lock_guard lock(w.mutex);
  w.tray.reset();
  w.icon_changes = 0;
  w.light.reset();
  w.scale.reset();
  w.create_failure.reset();
}

}  // namespace torvex::platform::sim::tray
