/*
 * Hands paths and addresses to the platform's opener: revealing falls back to starting a program,
 * and opening first filters addresses by their form.
 */
#include "app/src/system/open_and_reveal.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/opener/opener.h"

namespace torvex::system {

std::expected<void, std::string> reveal_path_in_explorer(std::string_view path) {
  auto opened = platform::opener::reveal_item(std::filesystem::path(std::string(path)));
  if (opened) return {};
  const char* configured = std::getenv("TORVEX_EXPLORER");
  // An empty variable counts as unset.
  const std::string program = configured != nullptr && *configured ? configured : "explorer";
  auto started = platform::opener::spawn_detached(program, {"/select," + std::string(path)});
  if (started) return {};
  // Both errors are kept, as the fallback's alone would hide why the opener failed.
  return std::unexpected("reveal failed: opener=" + opened.error() +
                         "; explorer=" + started.error());
}

namespace {

// The game chips launch installed Steam games; no other custom scheme is
// handed to the system.
bool steam_game_launch(std::string_view url) {
  constexpr std::string_view kPrefix = "steam://rungameid/";
  if (!url.starts_with(kPrefix)) return false;
  std::string_view id = url.substr(kPrefix.size());
  // One to ten digits and nothing after them: "570" passes, while "570/", "-1" and an empty id do
  // not.
  return !id.empty() && id.size() <= 10 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<void, std::string> open_http_url(std::string_view url) {
  // Must come before the scheme test, which would refuse this address.
  if (steam_game_launch(url)) return platform::opener::open_url(url);
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return std::unexpected("refusing to open non-http(s) url: " + std::string(url));
  }
  // https anywhere, plain http only to this machine.
  if (auto checked = platform::opener::check_web_address(url); !checked) return checked;
  return platform::opener::open_url(url);
}

}  // namespace torvex::system
