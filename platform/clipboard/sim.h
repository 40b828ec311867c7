#pragma once
// Test controls of the clipboard stand-in.

#include <optional>
#include <string>

namespace torvex::platform::sim::clipboard {

/// The last text written, or none.
std::optional<std::string> text();
/// Every write fails with `text` until cleared (none).
void fail(std::optional<std::string> text);
/// Empties the clipboard and clears the failure.
void reset();

}  // namespace torvex::platform::sim::clipboard
