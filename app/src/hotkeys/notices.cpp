/*
 * Hands notices to the window host and the saved sound to the system, and tells whether desktop
 * duplication is capturing, asking either the capture code or a probe kept behind g_probe_mutex.
 */
#include "app/src/hotkeys/notices.h"

#include <mutex>
#include <string>
#include <utility>

#include "app/src/adapters/recording/wgc_direct/dxgi_capture.h"
#include "platform/shell/window/window.h"
#include "platform/sound/sound.h"

namespace torvex::hotkeys {
namespace {

std::mutex g_probe_mutex;
std::function<bool()> g_probe;  // guarded by g_probe_mutex

}  // namespace

void show_notification(app::AppHandle& app, std::string_view title, std::string_view body) {
  if (auto* host = app.window_host()) (void)host->notify(std::string(title), std::string(body));
}

void play_clip_saved_sound() {
  using namespace platform::sound;
  (void)play_sound(std::string("Notification.Default"), kSndAlias | kSndNoDefault | kSndAsync,
                   std::nullopt);
}

bool dxgi_capture_active() {
  std::function<bool()> probe;
  {
    std::lock_guard lock(g_probe_mutex);
    // Copied so that the probe runs without the mutex; a probe that itself called
    // set_dxgi_capture_probe would otherwise deadlock.
    probe = g_probe;
  }
  return probe ? probe() : adapters::recording::wgc_direct::dxgi_capture_active();
}

void set_dxgi_capture_probe(std::function<bool()> probe) {
  std::lock_guard lock(g_probe_mutex);
  g_probe = std::move(probe);
}

}  // namespace torvex::hotkeys
