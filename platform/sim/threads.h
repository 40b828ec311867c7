#pragma once
// Simulation control of thread creation: makes the named-thread spawner
// (core/src/base/thread.h) fail as pthread_create can.

#include <optional>

namespace torvex::platform::sim::threads {

/// While set, every thread creation fails with this errno value
/// (e.g. EAGAIN); nullopt lets creation through.
void fail_spawn(std::optional<int> error);

/// Thread creation goes through.
void reset();

/// The errno value a creation should fail with, if any.
std::optional<int> spawn_failure();

}  // namespace torvex::platform::sim::threads
