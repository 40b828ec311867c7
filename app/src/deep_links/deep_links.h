#pragma once
// The sign-in callback link ("torvex://auth/callback?ticket=…&error=…"), from
// the command line, a second start or the deep-link service, delivered to the
// interface as "torvex://oauth-callback". A ticket already delivered (one of
// the last 8) is not delivered again. Shared by every thread.

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/src/records/oauth_callback.h"
#include "core/src/base/poison_lock.h"

namespace torvex::deep_links {

inline constexpr std::string_view kCallbackPrefix = "torvex://auth/callback";
inline constexpr std::string_view kOAuthCallbackEvent = "torvex://oauth-callback";
inline constexpr std::size_t kRecentTickets = 8;

/// True for an argument the deep-link service takes: a "torvex:" link, the
/// scheme in any case.
bool is_deep_link(std::string_view arg);

/// The first argument at least 9 bytes long that begins with "torvex://".
std::optional<std::string> find_deep_link_arg(std::span<const std::string> args);

/// Where delivered links go: the interface event (emit-when-ready) and the
/// main window.
struct Targets {
  std::function<void(const records::OAuthCallbackPayload&)> emit_when_ready;
  std::function<void()> show_main_window;
  /// The deep-link service's announce for a second start's arguments; unset
  /// when the service is not added.
  std::function<void(std::span<const std::string> args)> announce;
  /// Whether a callback with this `state` (none when missing or repeated)
  /// answers a pending browser flow; unset lets every callback through.
  std::function<bool(std::optional<std::string_view> state,
                     const records::OAuthCallbackPayload& payload)>
      accept_callback;
};

class DeepLinks {
 public:
  explicit DeepLinks(Targets targets);

  /// A link of any kind; only the callback link reaches the interface.
  void handle_deep_link(std::string_view link);
  /// The payload text of "deep-link://new-url": a JSON array of URLs, all
  /// valid or the whole payload is ignored.
  void on_deep_link_event(std::string_view payload);
  /// The first deep-link argument of the process, once at start-up.
  void handle_startup_deep_links(std::span<const std::string> args);
  void handle_second_instance_args(std::span<const std::string> args);
  /// A second start: announce, show the window, then its argument.
  void handle_second_instance(std::span<const std::string> args,
                              const std::filesystem::path& working_dir);

  /// Test seam: poisons the recent-ticket lock.
  void poison_recent_tickets_for_test();

 private:
  // True when the ticket should be delivered (new, or the list unusable).
  bool remember_ticket(const std::string& ticket);

  Targets targets_;
  base::PoisonLock<std::deque<std::string>> recent_{"recent OAuth tickets", {}};
};

}  // namespace torvex::deep_links
