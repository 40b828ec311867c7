#pragma once
// Simulation controls of the duplicated desktops (platform/dxgi/duplication.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/dxgi/dxgi.h"

namespace torvex::platform::sim::dxgi {

/// One answer of AcquireNextFrame: code 0 is a frame with this
/// LastPresentTime (0: the same image again); any other code is the failure
/// (DXGI_ERROR_WAIT_TIMEOUT, DXGI_ERROR_ACCESS_LOST, ...).
struct AcquireStep {
  platform::win32::Hresult code = 0;
  std::int64_t last_present_time = 0;
};

/// The next answers of the monitor's duplications, in order.
void script_acquire(platform::dxgi::Hmonitor monitor, std::vector<AcquireStep> steps);
/// Answers once the script is used up (default: WAIT_TIMEOUT, a static
/// desktop).
void set_acquire_idle(platform::dxgi::Hmonitor monitor, std::function<AcquireStep()> idle);
/// The next answers of ReleaseFrame (then success).
void script_release(platform::dxgi::Hmonitor monitor, std::vector<platform::win32::Hresult> codes);
/// WaitForVBlank fails with `code` while set.
void fail_wait_for_vblank(std::optional<platform::win32::Hresult> code);
/// Runs instead of the real wait at every WaitForVBlank, with the
/// monitor's refresh rate (tests move their clock here).
void set_vblank_hook(std::function<void(platform::dxgi::Rational)> hook);

struct DuplicationStats {
  std::uint64_t acquire_calls = 0;
  std::uint64_t frames_acquired = 0;
  std::uint64_t release_calls = 0;
  std::uint64_t vblank_waits = 0;
};
DuplicationStats duplication_stats();

/// No scripts, no failures, no hook, stats 0.
void reset_duplication();

}  // namespace torvex::platform::sim::dxgi
