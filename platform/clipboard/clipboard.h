#pragma once
// Stand-in of the shell's write-only clipboard service: text written here is
// kept for the test controls (sim.h) instead of reaching a desktop clipboard.
// Thread-safe.

#include <expected>
#include <string>
#include <string_view>

namespace torvex::platform::clipboard {

/// Replaces the clipboard's content with `text`.
std::expected<void, std::string> write_text(std::string_view text);

}  // namespace torvex::platform::clipboard
