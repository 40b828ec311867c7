#pragma once
// One collector session: joins the owner's private pipe, waits for the
// hotkey configuration, acknowledges it, then samples the keyboard every
// 25 ms and reports each new press. It ends only on an error, the desktop
// closing the pipe included.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/src/input_host/elevated_hotkey.h"
#include "helpers/input-host/src/command_line.h"
#include "platform/clock/clock.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"

namespace torvex::input_host {

inline constexpr std::chrono::milliseconds kCollectorTick{25};
inline constexpr std::chrono::seconds kConfigurationLifetime{5};
inline constexpr std::chrono::seconds kCollectorWriteDeadline{1};

/// The checks, the pipe and the loop, on one thread; returns the text the
/// session ended with. Deadlines and ticks are measured on `clock`.
std::string run_collector_session(const CollectorArgs& args, platform::clock::Clock& clock);

/// What a test watches of a running session: called on the session's
/// thread after each tick and each valid configuration it handled.
struct SessionProbe {
  std::function<void()> after_tick;
  std::function<void()> after_configuration;
};

/// The session after the checks: the pipe, the server check and the loop.
std::string run_checked_session(const CollectorArgs& args, platform::process::ProcessHandle owner,
                                platform::clock::Clock& clock, const SessionProbe& probe = {});

/// Opens the pipe once, never waiting for it.
std::expected<platform::pipe::PipeClient, std::string> connect_session_pipe(
    const std::string& name);

/// The pipe's server is the owner.
std::expected<void, std::string> verify_pipe_server(const platform::pipe::PipeClient& pipe,
                                                    std::uint32_t owner_pid);

/// The owner first, then the age of the last configuration (exactly the
/// lifetime still passes).
std::expected<void, std::string> check_session_alive(platform::clock::SteadyTime last_configuration,
                                                     platform::clock::SteadyTime now,
                                                     bool owner_running);

/// The hotkey is held with exactly its modifiers, on the machine's keys.
bool elevated_hotkey_pressed(const ElevatedHotkey& hotkey);

}  // namespace torvex::input_host
