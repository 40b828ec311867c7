/*
 * Keeps Discord's presence in step with the recorder. Each tick works out the wanted activity from
 * the settings and the recorder, compares it with the last one sent, and then connects, publishes,
 * clears or does nothing. The tick's result is the wait before the next one, and the thread's loop
 * sleeps for that long. The presence object is built inside the thread function and ticked there,
 * so its members need no lock. A failed publish drops the connection, and a later tick builds it
 * anew.
 */
#include "app/src/discord_presence/presence.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "app/src/adapters/recording/recording_adapter.h"
#include "app/src/app/loop_thread.h"
#include "app/src/app/managed_states.h"
#include "app/src/settings/settings_file.h"
#include "core/src/log/log.h"
#include "platform/clock/interruptible.h"
#include "platform/known_folders/known_folders.h"

#ifndef TORVEX_DISCORD_APP_ID_BUILD
#define TORVEX_DISCORD_APP_ID_BUILD "000000000000000000"
#endif
#ifndef TORVEX_PRODUCT_SITE_BUILD
#define TORVEX_PRODUCT_SITE_BUILD "https://torvexd.app"
#endif

namespace torvex::discord_presence {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::discord_presence";
constexpr auto kTickWait = std::chrono::seconds(5);
constexpr auto kConnectRetry = std::chrono::seconds(30);
constexpr auto kRepublishAfter = std::chrono::seconds(15);

}  // namespace

std::string_view discord_application_id() { return TORVEX_DISCORD_APP_ID_BUILD; }
std::string_view product_site_url() { return TORVEX_PRODUCT_SITE_BUILD; }

// With game art the game fills the large picture and the product mark the small one; without it
// the mark moves up to the large place and there is no small one.
json::Value activity_payload(const Activity& activity) {
  json::Value out = json::Value::object();
  out["details"] = json::Value(activity.details);
  if (activity.state) out["state"] = json::Value(*activity.state);
  if (activity.start_ms) out["timestamps"]["start"] = json::Value(*activity.start_ms);
  json::Value& assets = out["assets"];
  if (activity.art) {
    assets["large_image"] = json::Value(*activity.art);
    // wanted_activity sets the game before the art, so the empty text serves only an Activity
    // built elsewhere.
    assets["large_text"] = json::Value(activity.game.value_or(""));
    assets["small_image"] = json::Value(kProductArt);
    assets["small_text"] = json::Value(kTagline);
  } else {
    assets["large_image"] = json::Value(kProductArt);
    assets["large_text"] = json::Value(kTagline);
  }
  json::Value button = json::Value::object();
  button["label"] = json::Value("Start clipping free");
  button["url"] = json::Value(product_site_url());
  out["buttons"].push_back(std::move(button));
  return out;
}

DiscordPresence::DiscordPresence(app::AppHandle& app, std::unique_ptr<DiscordIpcClient> client,
                                 std::unique_ptr<ArtResolver> art)
    : app_(app), client_(std::move(client)), art_(std::move(art)) {}

// None means there is nothing to show, and tick then clears the presence. Once the status is known
// the function returns an activity in any case: each later check that fails returns what has been
// filled in so far, so an unknown source still shows the recording and its start.
std::optional<Activity> DiscordPresence::wanted_activity() {
  auto* state = app_.states().state<app::AppState>();
  if (state == nullptr || !state->recorder) return std::nullopt;
  const auto recorder = state->recorder;
  auto status = recorder->status();
  if (!status) return std::nullopt;
  Activity wanted;
  if (!status->active) {
    wanted.details = "Clipping with Torvexd";
    return wanted;
  }
  wanted.details = "Clipping Torvex Plays";
  // Discord gets milliseconds here: 1700000000 s becomes 1700000000000.
  if (status->started_at) wanted.start_ms = status->started_at->unix_seconds() * 1000;
  if (!status->source_id) return wanted;
  auto sources = recorder->list_sources();
  if (!sources) return wanted;
  const auto source =
      std::ranges::find(*sources, *status->source_id, &records::BackendCaptureSource::id);
  // The end test must come first, since the other two read through the iterator. Sources that are
  // not recognized games keep their name out of the presence.
  if (source == sources->end() || source->kind != records::BackendCaptureKind::Game ||
      !source->recognized) {
    return wanted;
  }
  wanted.game = source->name;
  wanted.state = "on " + source->name;
  // Art stays empty without a resolver, for a name the table lacks, or while the resolver has no
  // address. When an address turns up later, the activity differs from last_ and goes out on that
  // tick.
  if (art_) {
    if (auto table = table_game_art_url(source->name)) wanted.art = art_->resolve_game_art(*table);
  }
  return wanted;
}

// Clearing last_ makes the next comparison in tick fail, so nothing sent over the old connection
// counts as shown on a new one.
void DiscordPresence::disconnect() {
  client_->close();
  last_.reset();
  connected_ = false;
}

void DiscordPresence::publish(const Activity& wanted) {
  auto sent =
      client_->set_activity(activity_payload(wanted), static_cast<std::uint32_t>(::getpid()));
  if (sent) {
    TORVEX_DEBUG(kTarget, "updated discord rich presence", log::display("details", wanted.details));
    // Recorded only after Discord has accepted the activity; the time is taken after the reply, so
    // the 15 s count from there.
    last_ = wanted;
    last_publish_ = platform::clock::default_clock()->now_steady();
    return;
  }
  TORVEX_DEBUG(kTarget, "discord set_activity failed; reconnecting",
               log::display("error", sent.error()));
  disconnect();
}

std::chrono::seconds DiscordPresence::tick() {
  const auto config = settings::load();
  std::optional<Activity> wanted;
  if (config.general.discord_presence) wanted = wanted_activity();
  // Covers both the setting being off and a recorder that gives no status. The activity is cleared
  // once, as connected_ is false from then on.
  if (!wanted) {
    if (connected_) {
      (void)client_->clear_activity(static_cast<std::uint32_t>(::getpid()));
      disconnect();
      TORVEX_DEBUG(kTarget, "discord rich presence disabled; cleared activity");
    }
    return kTickWait;
  }
  if (!connected_) {
    if (auto connected = client_->connect(); !connected) {
      TORVEX_TRACE(kTarget, "discord ipc connect failed; will retry",
                   log::display("error", connected.error()));
      return kConnectRetry;
    }
    TORVEX_INFO(kTarget, "connected to discord rich presence");
    connected_ = true;
    last_.reset();
    publish(*wanted);
    return kTickWait;
  }
  const auto now = platform::clock::default_clock()->now_steady();
  // A changed activity goes out at once. An unchanged one is held back at ages of about 5 and 10 s
  // and repeated from 15 s on. The repeat also notices a lost connection, because between
  // publishes nothing reads from or writes to the socket.
  if (last_ == wanted && last_publish_ && now - *last_publish_ < kRepublishAfter) return kTickWait;
  publish(*wanted);
  return kTickWait;
}

std::expected<void, std::string> spawn_discord_presence_thread(app::AppHandle& app) {
  return app::spawn_loop_thread(
      app, [](app::AppHandle& handle, platform::clock::Interruptible& wake) {
        // Without a local data folder this stays empty, and the resolver remembers art in memory
        // only.
        std::optional<std::filesystem::path> folder;
        if (auto local = platform::known_folders::app_local_data_dir()) {
          folder = *local / "discord-art-v1";
        }
        std::unique_ptr<ArtResolver> art;
        if (auto made = ArtResolver::create(
                folder, [&handle](std::function<void()> task) { handle.spawn(std::move(task)); })) {
          art = std::move(*made);
        } else {
          TORVEX_WARN(kTarget, "discord game art unavailable", log::display("error", made.error()));
        }
        DiscordPresence presence(
            handle,
            std::make_unique<DiscordIpcClient>(std::string(discord_application_id()),
                                               unix_socket_transport(ipc_socket_folder())),
            std::move(art));
        auto clock = platform::clock::default_clock();
        // The tick is evaluated before the sleep, so the first one runs right away. A false result
        // from sleep_for ends the loop and with it the presence object.
        while (wake.sleep_for(*clock, presence.tick())) {
        }
      });
}

}  // namespace torvex::discord_presence
