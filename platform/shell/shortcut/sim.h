#pragma once
// Test controls of the global-shortcut stand-in
// (platform/shell/shortcut/shortcut.h).

#include <optional>
#include <string>
#include <string_view>

namespace torvex::platform::sim::shortcut {

/// Operation `op` ("is-registered", "register" or "unregister") fails with
/// `text` for the shortcut of `accelerator` until cleared (none).
void fail(std::string_view op, std::string_view accelerator, std::optional<std::string> text);
void reset();

}  // namespace torvex::platform::sim::shortcut
