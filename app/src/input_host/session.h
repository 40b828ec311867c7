#pragma once
// The input session: one task on the runtime's io_context that creates the
// pipe, has the collector started, checks it, sends it the hotkeys and turns
// its frames into clip saves and recording toggles, and at its end confirms
// the collector is gone. Private to input_host sources (Asio inside).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/src/input_host/awaiting.h"
#include "app/src/input_host/controller.h"

namespace torvex::input_host {

namespace timing {
inline constexpr auto kLaunchAndConnect = std::chrono::seconds(5);
inline constexpr auto kConfigWrite = std::chrono::seconds(1);
inline constexpr auto kReadiness = std::chrono::seconds(5);
inline constexpr auto kResend = std::chrono::seconds(1);
inline constexpr auto kInstanceExit = std::chrono::seconds(6);
inline constexpr auto kLaunchTaskEnd = std::chrono::seconds(8);
inline constexpr auto kProcessExit = std::chrono::seconds(6);
inline constexpr auto kStopConfirmation = std::chrono::seconds(20);
}  // namespace timing

/// Starts a session for `generation` and returns once the collector is
/// ready or the session failed (then stopped and confirmed).
net::awaitable<TextResult<void>> start_session_and_wait_ready(app::AppHandle& app,
                                                              std::uint64_t generation);

/// Stops the current session and waits, at most 20 s, for its end.
net::awaitable<TextResult<void>> stop_session_and_confirm(app::AppHandle& app);

/// The session's published shutdown result (waiting for it).
net::awaitable<ShutdownResult> await_collector_task_end(std::shared_ptr<Cell<ShutdownResult>> watch,
                                                        DeadlineTimers& timers,
                                                        std::chrono::nanoseconds limit,
                                                        bool& timed_out);

/// Fills up to `size` bytes at `out`: how many, or -1 with errno set.
using RandomSource = std::function<long(unsigned char* out, std::size_t size)>;

/// The system random source (getrandom).
long system_random(unsigned char* out, std::size_t size);

/// How many reads of the random source one pipe name may take.
inline constexpr int kPipeNameRandomReads = 16;

/// "\\.\pipe\torvexd-input-session-<pid>-<uuid v4>", or why the random
/// source gave too little.
TextResult<std::string> session_pipe_name(std::uint32_t pid,
                                          const RandomSource& random = system_random);

}  // namespace torvex::input_host
