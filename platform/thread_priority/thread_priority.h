#pragma once
// SetThreadPriority on the calling thread. A Windows priority level becomes
// the thread's own nice value (setpriority on its tid): each level below
// normal adds 5 to the process's nice value, each level above takes 5 off.

#include <optional>

namespace torvex::platform::thread_priority {

inline constexpr int kThreadPriorityNormal = 0;
inline constexpr int kThreadPriorityBelowNormal = -1;

/// False when the system refused (or the simulation says so); the thread
/// keeps its priority then.
bool set_current_thread_priority(int priority);

}  // namespace torvex::platform::thread_priority

namespace torvex::platform::sim::thread_priority {

/// While set, every priority change fails with this errno value.
void fail_set_priority(std::optional<int> error);
void reset();

}  // namespace torvex::platform::sim::thread_priority
