/*
 * Saves a config under one process-wide write lock and then runs the hotkey hook, so an error from
 * the hook is returned although the config has already been saved.
 */
#include "app/src/settings/apply.h"

#include <utility>

#include "app/src/settings/settings_file.h"

namespace torvex::settings {
namespace {

std::mutex g_hook_mutex;
HotkeyReregistration g_hook;

HotkeyReregistration current_hook() {
  // Returns a copy, so the hook runs without this mutex held and may itself set a new one.
  std::lock_guard lock(g_hook_mutex);
  return g_hook;
}

}  // namespace

std::mutex& settings_write_lock() {
  static std::mutex lock;
  return lock;
}

void set_hotkey_reregistration(HotkeyReregistration hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

std::expected<records::AppConfig, std::string> apply_app_config(records::AppConfig config) {
  std::expected<records::AppConfig, std::string> saved;
  {
    std::lock_guard lock(settings_write_lock());
    // The stored custom games replace the caller's. Loading under the lock keeps other holders of
    // it from changing them before the save.
    config.custom_games = load().custom_games;
    saved = save(config);
  }
  if (!saved) return saved;
  // Outside the lock: registration calls into the shell and loads the file.
  if (auto hook = current_hook()) {
    if (auto registered = hook(); !registered) return std::unexpected(registered.error());
  }
  return saved;
}

}  // namespace torvex::settings
