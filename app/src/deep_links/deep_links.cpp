/*
 * Takes links from the command line, a second start or the deep-link service and funnels them into
 * handle_deep_link, which parses the sign-in callback and hands it to the targets. A callback
 * passes two gates in a fixed order: accept_callback first, then the list of recent tickets. A
 * refused callback thus leaves its ticket unrecorded, and the same ticket can still be delivered
 * later.
 */
#include "app/src/deep_links/deep_links.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "app/src/deep_links/query.h"
#include "app/src/deep_links/url.h"
#include "core/src/base/text.h"
#include "core/src/json/codec.h"
#include "core/src/log/log.h"

namespace torvex::deep_links {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::deep_links";

}  // namespace

bool is_deep_link(std::string_view arg) {
  return arg.size() >= 7 && base::ascii_lower(arg.substr(0, 7)) == "torvex:";
}

// Case matters here, unlike in is_deep_link. The search ends at the first match even if that link
// is not a callback.
std::optional<std::string> find_deep_link_arg(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (arg.size() >= 9 && arg.starts_with("torvex://")) return arg;
  }
  return std::nullopt;
}

DeepLinks::DeepLinks(Targets targets) : targets_(std::move(targets)) {}

// Search and insertion share one lock, so two threads bringing the same ticket cannot both be told
// to deliver it. A repeat does not move the ticket to the back of the list.
bool DeepLinks::remember_ticket(const std::string& ticket) {
  auto recent = recent_.lock();
  if (!recent) return true;  // a poisoned list only costs the repeat check
  auto& list = **recent;
  if (std::find(list.begin(), list.end(), ticket) != list.end()) return false;
  list.push_back(ticket);
  if (list.size() > kRecentTickets) list.pop_front();
  return true;
}

void DeepLinks::handle_deep_link(std::string_view link) {
  if (!link.starts_with(kCallbackPrefix)) {
    TORVEX_DEBUG(kTarget, "ignoring non-auth torvex deep link", log::display("url", link));
    return;
  }
  std::string_view query = link.substr(kCallbackPrefix.size());
  while (query.starts_with('/')) query.remove_prefix(1);
  while (query.starts_with('?')) query.remove_prefix(1);

  records::OAuthCallbackPayload payload;
  std::optional<std::string> state;
  int states = 0;
  // When a key is repeated the last value wins, but repeated states are also counted, because two
  // of them are treated as none.
  for (auto& [key, value] : collect_deep_link_query_pairs(query)) {
    if (key == "ticket") {
      payload.ticket = std::move(value);
    } else if (key == "error") {
      payload.error = std::move(value);
    } else if (key == "state") {
      ++states;
      state = std::move(value);
    }
  }
  if (targets_.accept_callback) {
    std::optional<std::string_view> given;
    if (states == 1) given = *state;
    // Neither ticket nor state goes into the log: either would let a reader
    // finish someone's sign-in.
    if (!targets_.accept_callback(given, payload)) {
      TORVEX_WARN(kTarget, "ignored sign-in callback without a pending sign-in");
      return;
    }
  }
  if (payload.ticket && !remember_ticket(*payload.ticket)) {
    TORVEX_DEBUG(kTarget, "ignoring a repeated OAuth deep link");
    return;
  }
  if (targets_.emit_when_ready) targets_.emit_when_ready(payload);
  if (targets_.show_main_window) targets_.show_main_window();
}

void DeepLinks::on_deep_link_event(std::string_view payload) {
  auto texts = json::from_text<std::vector<std::string>>(payload);
  if (!texts) return;
  std::vector<std::string> links;
  for (const auto& text : *texts) {
    auto url = serialize_absolute_url(text);
    if (!url) return;
    links.push_back(std::move(*url));
  }
  for (const auto& link : links) handle_deep_link(link);
}

void DeepLinks::handle_startup_deep_links(std::span<const std::string> args) {
  handle_second_instance_args(args);
}

void DeepLinks::handle_second_instance_args(std::span<const std::string> args) {
  if (auto link = find_deep_link_arg(args)) handle_deep_link(*link);
}

void DeepLinks::handle_second_instance(std::span<const std::string> args,
                                       const std::filesystem::path& /*working_dir*/) {
  if (targets_.announce) targets_.announce(args);
  // Shown even when the arguments hold no link; a delivered callback shows it again.
  if (targets_.show_main_window) targets_.show_main_window();
  handle_second_instance_args(args);
}

// An exception thrown while the lock is held is what poisons it.
void DeepLinks::poison_recent_tickets_for_test() {
  (void)recent_.with([](std::deque<std::string>&) -> int { throw std::runtime_error("test"); });
}

}  // namespace torvex::deep_links
