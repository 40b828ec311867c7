#pragma once
// Test controls of the dialog stand-in.

#include <optional>
#include <string>

namespace torvex::platform::sim::dialogs {

/// Queues the answer of the next dialog: a path, or none for a cancel.
void queue_choice(std::optional<std::string> path);
/// Every dialog fails with `text` until cleared (none).
void fail(std::optional<std::string> text);
/// Clears the queue and the failure.
void reset();

}  // namespace torvex::platform::sim::dialogs
