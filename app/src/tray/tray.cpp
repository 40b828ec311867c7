/*
 * Shows the tray icon, keeps its picture in step with the recording status and turns clicks and
 * menu choices into calls on the Hooks. create_tray picks a variant and size, decodes the PNG,
 * registers the handlers and then subscribes update_tray_icon, which repeats the choice for each
 * payload. Quitting sets a process-wide flag once, emits the before-exit event and waits out the
 * grace period before calling exit, or exits at once when no window can answer. shutdown() cuts
 * that wait short through the Interruptible both share.
 */
#include "app/src/tray/tray.h"

#include <png.h>

#include <array>
#include <cmath>
#include <mutex>

#include "app/src/app/process_flags.h"
#include "core/src/json/text_reader.h"
#include "core/src/log/log.h"
#include "platform/clock/interruptible.h"

namespace torvex::tray {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::tray";

// Built on first use and shared by the whole process, so shutdown() can stop a wait that began on
// another thread.
platform::clock::Interruptible& grace_wait() {
  static platform::clock::Interruptible wait;
  return wait;
}

std::mutex g_source_mutex;
std::function<std::span<const std::uint8_t>(IconVariant, std::uint32_t)> g_source;

std::span<const std::uint8_t> icon_bytes(IconVariant variant, std::uint32_t size) {
  // The lock stays held while the source runs, so a source must not call set_icon_source_for_test,
  // which takes the same mutex.
  std::lock_guard lock(g_source_mutex);
  return g_source ? g_source(variant, size) : icon_png(variant, size);
}

// Asks for theme and scale on every call, so a change of either shows at the next status payload.
std::expected<platform::tray::Image, std::string> current_image(bool recording) {
  const auto variant = icon_variant(recording, platform::tray::system_uses_light_theme());
  const auto size = icon_size_for_scale(platform::tray::primary_monitor_scale());
  return decode_png(icon_bytes(variant, size));
}

}  // namespace

std::uint32_t icon_size_for_scale(std::optional<double> scale) {
  struct Bucket {
    double scale;
    std::uint32_t size;
  };
  constexpr std::array<Bucket, 4> kBuckets{{{1.0, 16}, {1.25, 20}, {1.5, 24}, {2.0, 32}}};
  // A missing, infinite or NaN scale counts as 1.0 and gives 16.
  const double s = scale && std::isfinite(*scale) ? *scale : 1.0;
  const Bucket* best = &kBuckets[0];
  // For 1.2 the distance to 1.0 is 0.2 and to 1.25 is 0.05, so 20 wins; 1.5 and 2.0 are farther
  // away.
  for (const auto& b : kBuckets) {
    // Strictly nearer only, so a tie keeps the smaller bucket.
    if (std::abs(b.scale - s) < std::abs(best->scale - s)) best = &b;
  }
  return best->size;
}

IconVariant icon_variant(bool recording, bool light_theme) {
  if (recording) return light_theme ? IconVariant::RecordingLight : IconVariant::RecordingDark;
  return light_theme ? IconVariant::IdleLight : IconVariant::IdleDark;
}

bool recording_active(std::string_view status_payload) {
  auto value = json::parse(status_payload);
  if (!value || value->kind() != json::Kind::Object) return false;
  const json::Value* active = value->find("active");
  return active != nullptr && active->kind() == json::Kind::Bool && active->as_bool();
}

std::expected<platform::tray::Image, std::string> decode_png(std::span<const std::uint8_t> png) {
  if (png.empty()) return std::unexpected(std::string("no tray image for this size"));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("tray image does not decode: " + message);
  }
  // Must be set between the two read calls: it fixes both the conversion and the buffer size. A 20
  // by 20 image needs 20 * 20 * 4 = 1600 bytes.
  image.format = PNG_FORMAT_RGBA;
  platform::tray::Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without gaps, and no background is needed because the
  // alpha channel is kept.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("tray image does not decode: " + message);
  }
  return out;
}

std::expected<void, std::string> create_tray(Hooks hooks) {
  auto idle = current_image(false);
  if (!idle) return std::unexpected(idle.error());
  platform::tray::TrayOptions options;
  options.id = std::string(kTrayId);
  options.tooltip = std::string(kTooltip);
  options.menu = {{"open", "Open Torvex", true}, {"", "", true}, {"quit", "Quit Torvex", true}};
  options.menu_on_left_click = false;
  options.icon = std::move(*idle);
  // Each handler keeps its own copy of the hooks, but `clock` is a plain pointer, so the clock
  // must outlive the tray.
  options.on_icon_event = [hooks](const platform::tray::IconEvent& e) {
    handle_tray_icon_event(hooks, e);
  };
  options.on_menu_event = [hooks](const std::string& id) { handle_tray_menu_event(hooks, id); };
  if (auto created = platform::tray::create(std::move(options)); !created) return created;
  // Subscribed only after creation succeeded, so no payload tries to swap the icon of a tray that
  // does not exist yet.
  if (hooks.listen_recording_status) {
    hooks.listen_recording_status([](std::string_view payload) { update_tray_icon(payload); });
  }
  return {};
}

void update_tray_icon(std::string_view status_payload) {
  auto image = current_image(recording_active(status_payload));
  if (!image) {
    TORVEX_WARN(kTarget, "tray icon swap failed", log::display("error", image.error()));
    return;
  }
  (void)platform::tray::set_icon(std::move(*image));
}

void handle_tray_icon_event(const Hooks& hooks, const platform::tray::IconEvent& event) {
  using platform::tray::IconEvent;
  if (event.kind == IconEvent::Kind::Click && event.button == platform::tray::MouseButton::Left &&
      event.state == platform::tray::ButtonState::Up && hooks.show_main_window) {
    hooks.show_main_window();
  }
}

void handle_tray_menu_event(const Hooks& hooks, const std::string& menu_id) {
  if (menu_id == "open") {
    if (hooks.show_main_window) hooks.show_main_window();
    return;
  }
  if (menu_id != "quit") return;
  // exchange tests and sets in one step, so of two quits arriving together only one goes on.
  if (app::quit_requested_flag().exchange(true)) return;  // a quit is under way
  // The order matters: the event is emitted only when a window exists to receive it. A missing
  // hook counts as a "no" and leads to the immediate exit.
  if (!hooks.main_window_exists || !hooks.main_window_exists() || !hooks.emit_before_exit ||
      !hooks.emit_before_exit()) {
    if (hooks.exit) hooks.exit(0);
    return;
  }
  if (hooks.spawn) {
    // The hooks are copied because the task may run after this call has returned. Without a spawn
    // hook the wait blocks the caller instead.
    hooks.spawn([hooks] { exit_after_shutdown_grace(hooks); });
  } else {
    exit_after_shutdown_grace(hooks);
  }
}

void exit_after_shutdown_grace(const Hooks& hooks) {
  platform::clock::RealClock real;
  platform::clock::Clock& clock = hooks.clock != nullptr ? *hooks.clock : real;
  // False means shutdown() ended the wait, so exit is not requested a second time.
  if (!grace_wait().sleep_for(clock, kShutdownGrace)) return;  // already exiting
  if (hooks.exit) hooks.exit(0);
}

void shutdown() { grace_wait().stop(); }

void set_icon_source_for_test(
    std::function<std::span<const std::uint8_t>(IconVariant, std::uint32_t)> source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

}  // namespace torvex::tray
