#pragma once
// Test controls of the window stand-in: scripted failures by operation name
// ("show", "hide", "is_visible", "set_memory_level", "destroy", "notify",
// ...) and the
// texts the next window builds fail with, one per attempt.

#include <optional>
#include <string>
#include <vector>

namespace torvex::platform::sim::window {

/// Operation `op` fails with `text` until cleared (none).
void fail(const std::string& op, std::optional<std::string> text);
/// The next builds fail with these texts, in order, then succeed.
void fail_builds(std::vector<std::string> texts);
/// The webview lacks the memory-target interface.
void set_memory_interface_missing(bool missing);
void reset();

}  // namespace torvex::platform::sim::window
