#pragma once
// The opener service: shows a file selected in its folder, or opens an
// address with the default handler. Headless (tests, no display) it records
// each request instead of starting a program; the desktop back-end starts
// `xdg-open`. Either way the path is made absolute and canonical first, so a
// path that does not exist fails the same way in both.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::platform::opener {

enum class Backend { Headless, Desktop };

/// Chosen once at start-up (headless until set).
void set_backend(Backend backend);

/// Opens the folder of `path` with the item selected.
std::expected<void, std::string> reveal_item(const std::filesystem::path& path);

/// Whether `url` may go to the browser: an absolute https address, or http
/// to this machine's loopback; otherwise the refusal text.
std::expected<void, std::string> check_web_address(std::string_view url);

/// Opens `url` with the system's default handler. Headless, the request is
/// also written to the shell trace (op "open-url").
std::expected<void, std::string> open_url(std::string_view url);

/// Starts `program` with `args` without waiting for it; the start error text
/// when it cannot be started. The child is reaped in the background.
std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args);

}  // namespace torvex::platform::opener
