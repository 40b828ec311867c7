#include "app/src/system/open_and_reveal.h"

#include <cstdlib>
#include <vector>

#include "platform/opener/opener.h"

namespace torvex::system {

std::expected<void, std::string> reveal_path_in_explorer(std::string_view path) {
  auto opened = platform::opener::reveal_item(std::filesystem::path(std::string(path)));
  if (opened) return {};
  const char* configured = std::getenv("TORVEX_EXPLORER");
  const std::string program = configured != nullptr && *configured ? configured : "explorer";
  auto started = platform::opener::spawn_detached(program, {"/select," + std::string(path)});
  if (started) return {};
  return std::unexpected("reveal failed: opener=" + opened.error() +
                         "; explorer=" + started.error());
}

std::expected<void, std::string> open_http_url(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return std::unexpected("refusing to open non-http(s) url: " + std::string(url));
  }
  return platform::opener::open_url(url);
}

}  // namespace torvex::system
