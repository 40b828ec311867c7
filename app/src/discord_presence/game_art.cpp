/*
 * Finds the Discord artwork address for a game and keeps checking in the background that the icon
 * still exists. resolve_game_art answers at once from its in-memory entries and hands stale or
 * unknown applications to spawn_, so the first call for an application gives nothing and a later
 * one gets the result. The spawned refresh consults the disk entry, the Discord API and the CDN,
 * writes the disk entry and sends one message through ArtChannel. The next resolve call drains
 * that message into the entries, so the resolver's own state is touched only by its caller.
 */
#include "app/src/discord_presence/game_art.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <variant>

#include "app/src/adapters/recording/game_detection/game_tables.h"
#include "app/src/http/client.h"
#include "app/src/records/files_caches.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/value.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"

namespace torvex::discord_presence {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::discord_presence";
constexpr std::chrono::seconds kDay{86'400};
constexpr std::chrono::seconds kShortRetry{300};
constexpr std::chrono::seconds kLongestRetry{31'536'000};
constexpr std::size_t kBodyCap = 1 << 20;

// A variable that is set but empty counts as unset and gives the fallback.
std::string origin_from(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  return std::string(value != nullptr && *value != '\0' ? std::string_view(value) : fallback);
}

// A clock before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t unix_now() {
  const auto since = platform::clock::default_clock()->now_system().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::chrono::steady_clock::time_point steady_now() {
  return platform::clock::default_clock()->now_steady();
}

std::string cdn_prefix() { return discord_cdn_origin() + "/app-icons/"; }

// Bytes from 0x80 up fail whether char is signed or not: they are either negative, so below 0x20,
// or above 0x7e.
bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The number must fill the whole text: "12.5" parses, "12s" does not. from_chars also accepts
// "inf" and "nan", which rate_limit_retry has to deal with.
std::optional<double> decimal(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct Failed {
  std::chrono::seconds retry = kShortRetry;
  bool rate_limited = false;
};

// 2xx and 404 pass; everything else is a failure with its retry.
std::optional<Failed> screen(const http::Response& response) {
  // 404 passes because both callers take it as a definite answer, no such application or no such
  // image, and not as a reason to retry.
  if (response.success() || response.status == 404) return std::nullopt;
  if (response.status == 429) {
    std::optional<std::string_view> header = response.headers.get("retry-after");
    return Failed{rate_limit_retry(header, response.body), true};
  }
  return Failed{};
}

enum class IconCheck { Exists, Gone };
using CheckResult = std::variant<IconCheck, Failed>;

// Only a 404 proves that the icon is gone. A success whose content type is not an image, such as
// an HTML page, counts as a failure, so it neither confirms the icon nor discards it.
CheckResult check_icon(http::Client& client, const std::string& url) {
  http::Request request;
  request.method = "HEAD";
  request.url = url;
  request.connect_timeout = std::chrono::seconds(3);
  request.deadline = std::chrono::seconds(5);
  request.body_cap = kBodyCap;
  auto result = client.send(std::move(request));
  if (!result) return Failed{};
  if (auto failed = screen(*result)) return *failed;
  if (result->status == 404) return IconCheck::Gone;
  const auto type = result->headers.get("content-type");
  if (type && visible_ascii(*type) && type->starts_with("image/")) return IconCheck::Exists;
  return Failed{};
}

// With both members empty the lookup still succeeded: the application has no usable icon, and that
// answer is kept for a day like any other.
struct Lookup {
  std::optional<std::string> icon;  // success
  std::optional<Failed> failed;
};

Lookup look_up_application(http::Client& client, const std::string& app_id) {
  http::Request request;
  request.url = discord_api_origin() + "/api/v10/applications/" + app_id + "/rpc";
  request.connect_timeout = std::chrono::seconds(3);
  request.deadline = std::chrono::seconds(5);
  request.body_cap = kBodyCap;
  auto result = client.send(std::move(request));
  if (!result) return {std::nullopt, Failed{}};
  if (auto failed = screen(*result)) return {std::nullopt, *failed};
  if (result->status == 404) return {};
  auto parsed = json::parse(result->body);
  if (!parsed || parsed->kind() != json::Kind::Object) return {std::nullopt, Failed{}};
  const json::Value* id = parsed->find("id");
  // A reply that names another application, or none, is a failure, so its icon is never stored
  // under this id.
  if (id == nullptr || id->kind() != json::Kind::String || id->as_string() != app_id) {
    return {std::nullopt, Failed{}};
  }
  const json::Value* icon = parsed->find("icon");
  if (icon == nullptr || icon->is_null()) return {};
  if (icon->kind() != json::Kind::String || !records::is_valid_icon_hash(icon->as_string())) {
    return {std::nullopt, Failed{}};
  }
  // The hash from the API is returned only once the CDN has confirmed the image.
  auto check = check_icon(client, art_url(app_id, icon->as_string()));
  if (const auto* failed = std::get_if<Failed>(&check)) return {std::nullopt, *failed};
  if (std::get<IconCheck>(check) == IconCheck::Gone) return {};
  return {icon->as_string(), std::nullopt};
}

// Failures here cost only the disk copy: the refresh result still goes to the resolver.
void write_entry(const std::filesystem::path& file, const ArtRefresh& result) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return;
  const auto text = records::write_discord_art_entry({result.icon, result.checked_at});
  if (auto written = platform::fs::replace_file_contents(file, text); !written) {
    TORVEX_DEBUG(kTarget, "could not persist discord art cache",
                 log::display("error", written.error().message));
  }
}

std::atomic<bool>& fail_next_refresh() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Takes the known entry from the resolver or else from disk, returns it if it is under a day old,
// and otherwise asks Discord. If that lookup fails, the old icon or the table's icon stands in,
// with a short or server-given retry time.
ArtRefresh refresh_result(http::Client& client, const std::optional<std::filesystem::path>& file,
                          const std::string& app_id, const std::string& table_icon,
                          std::optional<KnownArt> known) {
  // exchange clears the flag, so one request for a fault fails one refresh.
  if (fail_next_refresh().exchange(false)) throw std::runtime_error("simulated refresh fault");
  if (!known && file) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*file, ec)) {
      std::ifstream in(*file, std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (auto entry = records::read_discord_art_entry(text); in && entry) {
        known = KnownArt{entry->icon, entry->checked_at};
      }
    }
  }
  const std::uint64_t now = unix_now();
  // The first comparison keeps the unsigned subtraction from wrapping when the clock has been set
  // back. An entry checked 3,600 s ago is used for the remaining 82,800 s without any request.
  if (known && now >= known->checked_at && now - known->checked_at < 86'400) {
    const auto age = std::chrono::seconds(now - known->checked_at);
    return {app_id, known->icon, known->checked_at, now == 0 ? kDay : kDay - age, false};
  }

  Lookup lookup = look_up_application(client, app_id);
  if (!lookup.failed) return {app_id, lookup.icon, unix_now(), kDay, false};

  ArtRefresh out{app_id, std::nullopt, 0, lookup.failed->retry, lookup.failed->rate_limited};
  // No icon together with time 0 is what a refresh that threw leaves behind, so it counts as
  // knowing nothing. The table icon keeps checked_at at 0 and thus looks stale next time, which
  // leads to a new lookup.
  if (!known || (!known->icon && known->checked_at == 0)) {
    out.icon = table_icon;
  } else {
    out.icon = known->icon;
    out.checked_at = known->checked_at;
  }
  // The CDN can still tell whether the icon exists when the API lookup failed, but after a rate
  // limit no further request is made. Failures other than a rate limit leave the icon and its
  // retry time as they are.
  if (out.icon && !out.rate_limited) {
    auto check = check_icon(client, art_url(app_id, *out.icon));
    if (const auto* failed = std::get_if<Failed>(&check)) {
      if (failed->rate_limited) {
        out.valid_for = failed->retry;
        out.rate_limited = true;
      }
    } else if (std::get<IconCheck>(check) == IconCheck::Gone) {
      out.icon.reset();
      // The removal is dated now. A refresh 300 s later finds this record under a day old and
      // keeps the empty answer for the other 86,100 s.
      out.checked_at = unix_now();
    }
  }
  return out;
}

}  // namespace

// The environment is read on the first call only; later changes to the variable have no effect.
// The CDN origin below works the same way.
const std::string& discord_api_origin() {
  static const std::string origin = origin_from("TORVEX_DISCORD_API_ORIGIN", kDiscordApiOrigin);
  return origin;
}

const std::string& discord_cdn_origin() {
  static const std::string origin = origin_from("TORVEX_DISCORD_CDN_ORIGIN", kDiscordCdnOrigin);
  return origin;
}

// Keeps ASCII letters, lowered, and digits, and drops every other byte: "Half-Life 2" becomes
// "halflife2".
std::string game_art_slug(std::string_view name) {
  std::string slug;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
    }
  }
  return slug;
}

std::optional<std::string> table_game_art_url(std::string_view name) {
  const std::string slug = game_art_slug(name);
  // The length is that of the slug, not the name: "Go!" shrinks to "go" and gets no lookup.
  if (slug.size() < 4) return std::nullopt;
  const auto value = adapters::recording::game_detection::detectable_art_lookup(slug);
  if (!value) return std::nullopt;
  // A table value is the application id, a tab and the icon hash.
  const auto tab = value->find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return art_url(value->substr(0, tab), value->substr(tab + 1));
}

std::string art_url(std::string_view app_id, std::string_view icon) {
  return cdn_prefix() + std::string(app_id) + "/" + std::string(icon) + ".png?size=512";
}

// Reverses art_url and ignores whatever follows ".png". The id ends up in a file name and in the
// API path, so it is limited to digits; 20 of them are enough for the largest 64-bit number.
std::optional<ArtAddress> split_art_url(std::string_view url) {
  const std::string prefix = cdn_prefix();
  if (!url.starts_with(prefix)) return std::nullopt;
  url.remove_prefix(prefix.size());
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view id = url.substr(0, slash);
  if (id.empty() || id.size() > 20) return std::nullopt;
  for (const char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const std::string_view rest = url.substr(slash + 1);
  const auto png = rest.find(".png");
  if (png == std::string_view::npos) return std::nullopt;
  const std::string_view icon = rest.substr(0, png);
  if (!records::is_valid_icon_hash(icon)) return std::nullopt;
  return ArtAddress{std::string(id), std::string(icon)};
}

// Uses the header if it is a plain number, else the body's retry_after, else 300 s. A date in the
// header therefore falls through to the body.
std::chrono::seconds rate_limit_retry(std::optional<std::string_view> header,
                                      std::string_view body) {
  std::optional<double> seconds;
  if (header && visible_ascii(*header)) seconds = decimal(*header);
  if (!seconds) {
    if (auto parsed = json::parse(body); parsed && parsed->kind() == json::Kind::Object) {
      if (const json::Value* retry = parsed->find("retry_after");
          retry != nullptr && retry->kind() == json::Kind::Number) {
        const json::Number& n = retry->as_number();
        seconds = n.type == json::Number::Type::Float    ? n.f
                  : n.type == json::Number::Type::NegInt ? static_cast<double>(n.i)
                                                         : static_cast<double>(n.u);
      }
    }
  }
  const double value = seconds.value_or(300.0);
  // The range checks come before the cast, which is undefined for NaN or values too large for the
  // integer. "12.5" is raised to 300 s, "900.7" is cut to 900 s, and "-1" or "inf" gives the
  // longest wait, 31,536,000 s.
  if (!std::isfinite(value) || value < 0) return kLongestRetry;
  if (value <= 300.0) return kShortRetry;
  if (value >= static_cast<double>(kLongestRetry.count())) return kLongestRetry;
  return std::chrono::seconds(static_cast<std::int64_t>(value));
}

void fail_next_art_refresh_for_tests() { fail_next_refresh() = true; }

void ArtChannel::send(ArtRefresh refresh) {
  const std::scoped_lock lock(mutex_);
  queue_.push_back(std::move(refresh));
}

std::deque<ArtRefresh> ArtChannel::drain() {
  const std::scoped_lock lock(mutex_);
  // Takes the whole queue in one step, so the caller handles the messages without holding the
  // lock.
  return std::exchange(queue_, {});
}

void refresh_discord_art(http::Client& client, const std::optional<std::filesystem::path>& folder,
                         ArtChannel& channel, std::string app_id, std::string table_icon,
                         std::optional<KnownArt> known) {
  std::optional<std::filesystem::path> file;
  if (folder) file = *folder / (app_id + ".json");
  // Exactly one message per refresh: the resolver waits for it before it
  // starts another one.
  ArtRefresh result{app_id, std::nullopt, 0, kShortRetry, false};
  try {
    result = refresh_result(client, file, app_id, table_icon, std::move(known));
    if (file) write_entry(*file, result);
  } catch (const std::exception& e) {
    TORVEX_DEBUG(kTarget, "discord art refresh failed", log::display("error", e.what()));
    // Also reached when write_entry throws, in which case the finished result is dropped for this
    // empty one and tried again after 300 s.
    result = ArtRefresh{app_id, std::nullopt, 0, kShortRetry, false};
  }
  channel.send(std::move(result));
}

std::expected<std::unique_ptr<ArtResolver>, std::string> ArtResolver::create(
    std::optional<std::filesystem::path> folder, Spawn spawn) {
  std::unique_ptr<ArtResolver> resolver(new ArtResolver());
  try {
    http::ClientOptions options;
    options.user_agent = "torvexd-presence/1.0";
    resolver->client_ = std::make_shared<http::Client>(std::move(options));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  resolver->folder_ = std::move(folder);
  resolver->spawn_ = std::move(spawn);
  // Lets the first refresh start at once.
  resolver->next_allowed_ = steady_now();
  return resolver;
}

ArtResolver::~ArtResolver() = default;

// Has no lock around the entries and flags, so calls on one resolver must not overlap.
std::optional<std::string> ArtResolver::resolve_game_art(std::string_view url) {
  const auto now = steady_now();
  for (ArtRefresh& refresh : channel_->drain()) {
    refresh_in_flight_ = false;
    // Counted on the steady clock from the moment the message is drained, so changes to the system
    // time don't move it.
    const auto fresh_until = now + refresh.valid_for;
    // A rate limit holds back refreshes for all applications, not just the one that met it.
    if (refresh.rate_limited) next_allowed_ = fresh_until;
    entries_[refresh.app_id] = CachedArt{std::move(refresh.icon), refresh.checked_at, fresh_until};
  }
  const auto address = split_art_url(url);
  if (!address) return std::nullopt;

  std::optional<std::string> answer;
  std::optional<KnownArt> known;
  if (const auto it = entries_.find(address->app_id); it != entries_.end()) {
    if (it->second.icon) answer = art_url(address->app_id, *it->second.icon);
    // Past this time the old icon is still returned while a refresh is sought. Passing it on as
    // known spares the refresh the disk read.
    if (now < it->second.fresh_until) return answer;
    known = KnownArt{it->second.icon, it->second.checked_at};
  }
  // One refresh runs at a time across all applications. A call that finds one running just
  // returns, and a later call for the same game tries again.
  if (!refresh_in_flight_ && now >= next_allowed_) {
    refresh_in_flight_ = true;
    // The task captures copies and no pointer to the resolver, because the destructor does not
    // wait for it.
    spawn_([client = client_, folder = folder_, channel = channel_, id = address->app_id,
            icon = address->icon,
            known] { refresh_discord_art(*client, folder, *channel, id, icon, known); });
  }
  return answer;
}

}  // namespace torvex::discord_presence
