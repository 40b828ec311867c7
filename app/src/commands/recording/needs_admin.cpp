/*
 * Announces games that run elevated, through a frontend event and a desktop notification. A
 * process-wide locked set of lower-cased names decides whether a name is new, and just a new one
 * goes on to the two channels. Either channel is skipped when the app handle has none.
 */
#include "app/src/commands/recording/needs_admin.h"

#include <set>
#include <utility>

#include "app/src/events/frontend_events.h"
#include "core/src/base/poison_lock.h"
#include "core/src/base/text.h"
#include "core/src/json/value.h"
#include "platform/shell/window/window.h"

namespace torvex::commands::recording {
namespace {

constexpr std::string_view kTitle = "Clip hotkeys need admin for this game";
// Starts with a space because the game's name is put directly in front.
constexpr std::string_view kBodyTail =
    " runs as administrator, so Windows hides its input from normal apps. Enable Torvex's admin "
    "hotkey helper; the main app, sign-in, and recording stay non-admin.";

base::PoisonLock<std::set<std::string>>& announced() {
  static base::PoisonLock<std::set<std::string>> set("needs admin notified", {});
  return set;
}

}  // namespace

std::atomic<bool>& elevated_session_active() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool is_elevated_only_title(std::string_view name) {
  return base::ascii_lower(name).find("marvel rivals") != std::string::npos;
}

void notify_needs_admin(app::AppHandle& app, std::string_view game) {
  // Test and insert share one lock, so two threads cannot both find a name new. "Marvel Rivals"
  // gives true, a later "MARVEL RIVALS" false.
  auto fresh = announced().with(
      [&](std::set<std::string>& set) { return set.insert(base::ascii_lower(game)).second; });
  // A poisoned set gives no notice rather than a repeated one.
  if (!fresh || !*fresh) return;

  if (auto* events = app.events()) {
    json::Value::Object payload;
    payload.emplace("game", json::Value(std::string(game)));
    events->emit_when_ready("torvex://needs-admin", json::Value(std::move(payload)));
  }
  if (auto* host = app.window_host()) {
    (void)host->notify(std::string(kTitle), std::string(game) + std::string(kBodyTail));
  }
}

void forget_announced_games() {
  (void)announced().with([](std::set<std::string>& set) { set.clear(); });
}

}  // namespace torvex::commands::recording
