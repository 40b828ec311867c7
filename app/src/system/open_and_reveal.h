#pragma once
// Showing a file in its folder and opening a web address, as the interface
// asks for them.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace torvex::system {

/// The opener service first; if it fails, the file-manager program
/// (TORVEX_EXPLORER, else "explorer") with "/select,<path>", not waited for.
/// Error: "reveal failed: opener=<…>; explorer=<…>".
std::expected<void, std::string> reveal_path_in_explorer(std::string_view path);

/// Only "https://" and "http://" addresses (exact case) are handed to the
/// opener. Error: "refusing to open non-http(s) url: <url>" or the opener's.
std::expected<void, std::string> open_http_url(std::string_view url);

}  // namespace torvex::system
