#pragma once
// Discord rich presence: a background thread that, while the setting
// allows it, tells the local Discord client whether we record, since when
// and which game, with the game's art when it is known. One tick every 5 s
// (30 s after a failed connect); an unchanged activity is sent again at
// most every 15 s.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/src/app/app_handle.h"
#include "app/src/discord_presence/game_art.h"
#include "app/src/discord_presence/ipc_client.h"
#include "core/src/json/value.h"
#include "platform/clock/clock.h"

namespace torvex::discord_presence {

/// The product's Discord application and web site (build settings).
std::string_view discord_application_id();
std::string_view product_site_url();

inline constexpr std::string_view kProductArt = "torvexd-mark";
inline constexpr std::string_view kTagline = "Torvexd \u2014 clip your best moments";

struct Activity {
  std::string details;
  std::optional<std::string> state;
  std::optional<std::string> art;
  std::optional<std::string> game;
  std::optional<std::int64_t> start_ms;

  bool operator==(const Activity&) const = default;
};

/// Discord's activity object; absent values are left out.
json::Value activity_payload(const Activity& activity);

class DiscordPresence {
 public:
  /// `art` may be null: no game art then.
  DiscordPresence(app::AppHandle& app, std::unique_ptr<DiscordIpcClient> client,
                  std::unique_ptr<ArtResolver> art);

  /// One tick; answers how long to wait before the next one.
  std::chrono::seconds tick();

  bool connected() const { return connected_; }

 private:
  std::optional<Activity> wanted_activity();
  void publish(const Activity& wanted);
  void disconnect();

  app::AppHandle& app_;
  std::unique_ptr<DiscordIpcClient> client_;
  std::unique_ptr<ArtResolver> art_;
  bool connected_ = false;
  std::optional<Activity> last_;
  std::optional<platform::clock::SteadyTime> last_publish_;
};

/// Starts the presence thread; the only failure is "failed to spawn thread".
/// It runs until the application's exit event stops it.
std::expected<void, std::string> spawn_discord_presence_thread(app::AppHandle& app);

}  // namespace torvex::discord_presence
