#pragma once
// Test controls of the credential store: an in-memory store in place of the
// Secret Service, each step failable with a chosen description.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::platform::sim::credentials {

enum class Point : unsigned char { Open, Read, Write, Delete };

/// Entries live in memory from now on (empty at first) until reset.
void use_memory();
/// Every later `point` fails with `description` until cleared.
void fail_at(Point point, std::string description);
void clear(Point point);
/// Runs `action` once, the next time `point` is reached, before that step:
/// another caller's work landing in the middle of one.
void before(Point point, std::function<void()> action);
/// The secret stored in memory under (target, user), if any.
std::optional<std::string> stored(std::string_view target, std::string_view user);
/// Stores a secret in memory directly, as another program would.
void put(std::string_view target, std::string_view user, std::string_view secret);
/// How many times `point` was reached since the last reset.
int calls(Point point);
/// Back to the Secret Service: memory emptied, no failures.
void reset();

}  // namespace torvex::platform::sim::credentials
