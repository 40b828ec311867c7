#pragma once
// The move of a session from desktop duplication to Graphics Capture for
// the rest of the session: closes off the segment recorded so far, opens a
// new one, starts the fallback capture thread on the session's handler and
// supervises it until the session stops it. Runs on the duplication thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/src/adapters/recording/capture/handler.h"
#include "platform/clock/clock.h"

namespace torvex::adapters::recording::wgc_direct {

/// Ok once the fallback was stopped; else the error text ("WGC fallback
/// capture: ..." for the fallback's own failures).
std::expected<void, std::string> switch_to_wgc(const std::string& reason,
                                               const capture::SharedHandlerCell& cell,
                                               std::uint32_t frame_rate,
                                               const std::shared_ptr<std::atomic<bool>>& stop,
                                               platform::clock::Sleeper& sleeper);

}  // namespace torvex::adapters::recording::wgc_direct
