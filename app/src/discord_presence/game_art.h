#pragma once
// Discord game art: the built-in table's art address for a game name, and
// the resolver that checks it against Discord's application record in the
// background, remembering answers in memory and in "discord-art-v1". The
// presence thread owns the resolver and never waits for the network.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::http {
class Client;
}

namespace torvex::discord_presence {

inline constexpr std::string_view kDiscordApiOrigin = "https://discord.com";
inline constexpr std::string_view kDiscordCdnOrigin = "https://cdn.discordapp.com";

/// TORVEX_DISCORD_API_ORIGIN / TORVEX_DISCORD_CDN_ORIGIN (read once) or the
/// built-in origins.
const std::string& discord_api_origin();
const std::string& discord_cdn_origin();

/// The name's ASCII letters (lower-cased) and digits.
std::string game_art_slug(std::string_view name);

/// The table's art address for a game name, if the table knows its slug.
std::optional<std::string> table_game_art_url(std::string_view name);

/// CDN prefix, id, "/", icon, ".png?size=512".
std::string art_url(std::string_view app_id, std::string_view icon);

struct ArtAddress {
  std::string app_id;
  std::string icon;
};
/// The parts of an art address, or none when it is not one.
std::optional<ArtAddress> split_art_url(std::string_view url);

/// The wait a 429 asks for: the "retry-after" header, else the body's
/// "retry_after", else 300 s; clamped to 300 s .. 365 days (a negative or
/// non-finite value counts as 365 days).
std::chrono::seconds rate_limit_retry(std::optional<std::string_view> header,
                                      std::string_view body);

/// What a refresh task reports.
struct ArtRefresh {
  std::string app_id;
  std::optional<std::string> icon;
  std::uint64_t checked_at = 0;
  std::chrono::seconds valid_for{0};
  bool rate_limited = false;
};

/// What a refresh knows before it asks.
struct KnownArt {
  std::optional<std::string> icon;
  std::uint64_t checked_at = 0;
};

/// Results travel from the refresh tasks to the resolver: a locked queue
/// drained without waiting.
class ArtChannel {
 public:
  void send(ArtRefresh refresh);
  std::deque<ArtRefresh> drain();

 private:
  std::mutex mutex_;
  std::deque<ArtRefresh> queue_;  // guarded by mutex_
};

/// The refresh of one application; its only outputs are the cache file and
/// exactly one message on `channel`, also when it fails unexpectedly.
void refresh_discord_art(http::Client& client, const std::optional<std::filesystem::path>& folder,
                         ArtChannel& channel, std::string app_id, std::string table_icon,
                         std::optional<KnownArt> known);

/// Tests: makes the next refresh fail unexpectedly (it throws inside).
void fail_next_art_refresh_for_tests();

class ArtResolver {
 public:
  using Spawn = std::function<void(std::function<void()>)>;

  /// `folder` absent: memory only. Fails when the HTTP client cannot be built.
  static std::expected<std::unique_ptr<ArtResolver>, std::string> create(
      std::optional<std::filesystem::path> folder, Spawn spawn);

  /// The address to show now for a table address; may start one refresh.
  std::optional<std::string> resolve_game_art(std::string_view url);

  ~ArtResolver();

 private:
  struct CachedArt {
    std::optional<std::string> icon;
    std::uint64_t checked_at = 0;
    std::chrono::steady_clock::time_point fresh_until;
  };
  ArtResolver() = default;

  std::shared_ptr<http::Client> client_;
  std::optional<std::filesystem::path> folder_;
  std::shared_ptr<ArtChannel> channel_ = std::make_shared<ArtChannel>();
  Spawn spawn_;
  std::map<std::string, CachedArt> entries_;
  std::chrono::steady_clock::time_point next_allowed_;
  bool refresh_in_flight_ = false;
};

}  // namespace torvex::discord_presence
