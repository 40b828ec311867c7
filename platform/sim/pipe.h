#pragma once
// Controls of the pipe stand-in's client I/O: writes held back as by a
// desktop that stopped reading, until released. A failing read is
// "ReadFile" in platform/sim/fail_calls.h. In-process only.

#include <cstdint>

namespace torvex::platform::sim::pipe {

/// Client writes from now on wait until `release_writes`.
void hold_writes();
void release_writes();

/// Waits until `count` writes in all met the hold.
void wait_for_held_writes(std::uint64_t count);

/// Writes flow again; the count starts over.
void reset();

}  // namespace torvex::platform::sim::pipe
