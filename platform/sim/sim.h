#pragma once
// Simulation controls of the platform stand-ins.
//
// Each facility that tests can script or fault exposes its controls as free
// functions in `torvex::platform::sim::<facility>` (declared in
// platform/sim/<facility>.h), plus a `reset()` that puts the facility back to
// its real Linux behaviour. Controls are safe to call from any thread; a
// facility reads them on every call, so a change takes effect at once.
//
// Tests wrap their use in a ScopedReset so one test's faults never leak into
// the next:
//
//   torvex::platform::sim::ScopedReset sim{torvex::platform::sim::clock::reset};
//   torvex::platform::sim::clock::set_performance_frequency(std::nullopt);

#include <expected>
#include <initializer_list>
#include <string>
#include <vector>

namespace torvex::platform::sim {

/// Calls each given reset function on construction and again on destruction.
class ScopedReset {
 public:
  using ResetFn = void (*)();

  explicit ScopedReset(std::initializer_list<ResetFn> resets);
  ~ScopedReset();

  ScopedReset(const ScopedReset&) = delete;
  ScopedReset& operator=(const ScopedReset&) = delete;

 private:
  void run() const;

  std::vector<ResetFn> resets_;
};

/// A restart of the simulated machine: every file on the pending-delete
/// list (platform/fs/win32_files.h) is deleted and the list emptied.
std::expected<void, std::string> simulate_restart();

}  // namespace torvex::platform::sim
