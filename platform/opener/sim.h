#pragma once
// Test controls of the opener service: what the headless back-end recorded,
// and scripted failures.

#include <optional>
#include <string>
#include <vector>

namespace torvex::platform::sim::opener {

struct Request {
  std::string kind;  // "reveal" or "open"
  std::string target;
};

/// Requests recorded since the last reset, oldest first.
std::vector<Request> requests();
/// The next calls of that kind fail with `text` (none: succeed again).
void fail_reveal(std::optional<std::string> text);
void fail_open(std::optional<std::string> text);
void reset();

}  // namespace torvex::platform::sim::opener
