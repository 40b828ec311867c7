/*
 * Plays back scripted desktop duplication: the sim functions store steps per monitor, and the
 * acquire, release and vblank calls consume them or fall back to defaults. A successful step
 * becomes a painted texture on the duplication's device, cached per monitor. Whether a frame is
 * held lives in the duplication object, while scripts, cached images and statistics live in one
 * shared state under a single mutex. A caller must release a held frame before acquiring the next.
 */
#include "platform/dxgi/duplication.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/d3d11/test_pattern.h"
#include "platform/dxgi/duplication_sim.h"

namespace torvex::platform::dxgi {
namespace sim = platform::sim::dxgi;

namespace {

inline constexpr win32::Hresult kDxgiErrorInvalidCall = win32::hresult(0x887A0001);

struct Desktop {
  std::deque<sim::AcquireStep> acquire;
  std::function<sim::AcquireStep()> idle;
  std::deque<win32::Hresult> release;
  // Number of distinct images so far, which selects the pattern painted. It grows only on steps
  // with a non-zero present time: times 5, 0, 9 give images 1, 1, 2.
  std::uint64_t images = 0;
  // The last painted image, reused while it is unchanged and on the same
  // device, so a long run does not repaint every acquisition.
  std::shared_ptr<d3d11::Texture2D> painted;
  std::uint64_t painted_image = 0;
};

struct Desktops {
  std::mutex mutex;
  std::map<Hmonitor, Desktop> by_monitor;
  std::optional<win32::Hresult> vblank_failure;
  std::function<void(Rational)> vblank_hook;
  sim::DuplicationStats stats;
};

Desktops& desktops() {
  static Desktops d;
  return d;
}

}  // namespace

std::expected<AcquiredFrame, Error> acquire_next_frame(OutputDuplication& duplication,
                                                       std::uint32_t /*timeout_ms*/) {
  // With no script and no idle function the answer is a timeout, returned at once because the
  // requested wait is not used.
  sim::AcquireStep step{kDxgiErrorWaitTimeout, 0};
  std::uint64_t image = 0;
  {
    auto& d = desktops();
    std::lock_guard lock(d.mutex);
    d.stats.acquire_calls += 1;
    // Refused before the script is read, so a call made while a frame is held uses up no step.
    if (duplication.frame_held()) return std::unexpected(Error{kDxgiErrorInvalidCall});
    auto& desktop = d.by_monitor[duplication.monitor()];
    if (!desktop.acquire.empty()) {
      step = desktop.acquire.front();
      desktop.acquire.pop_front();
    } else if (desktop.idle) {
      // Runs under the mutex, which is not recursive, so the idle function must not call the sim
      // functions or these frame calls itself.
      step = desktop.idle();
    }
    if (step.code != 0) return std::unexpected(Error{step.code});
    if (step.last_present_time != 0) desktop.images += 1;
    image = desktop.images;
    duplication.set_frame_held(true);
    d.stats.frames_acquired += 1;
    // The device travels as a pointer to const void; casting it back is valid only if it was made
    // from a d3d11::Device.
    auto device = std::const_pointer_cast<d3d11::Device>(
        std::static_pointer_cast<const d3d11::Device>(duplication.device()));
    if (!device) return std::unexpected(Error{win32::kEPointer});
    auto mode = duplication.get_desc().mode_desc;
    d3d11::Texture2DDesc desc;
    desc.width = mode.width;
    desc.height = mode.height;
    desc.format = mode.format == 0 ? d3d11::kFormatB8G8R8A8Unorm : mode.format;
    const bool same_kind =
        desktop.painted && desktop.painted->device() == device && desktop.painted->desc() == desc;
    // A use count of 1 means the cache is the only owner. While a caller still holds the texture,
    // the next branch allocates a new one, so the held image keeps its pixels.
    if (same_kind && desktop.painted_image != image && desktop.painted.use_count() == 1) {
      // Nobody holds the last image any more: repaint it in place rather
      // than allocate a full-size texture per acquisition.
      d3d11::fill_test_pattern(*desktop.painted, image);
      desktop.painted_image = image;
    } else if (!same_kind || desktop.painted_image != image) {
      auto texture = device->create_texture2d(desc);
      if (!texture) return std::unexpected(texture.error());
      d3d11::fill_test_pattern(**texture, image);
      desktop.painted = std::move(*texture);
      desktop.painted_image = image;
    }
    return AcquiredFrame{{step.last_present_time, step.last_present_time != 0 ? 1u : 0u},
                         desktop.painted};
  }
}

std::expected<void, Error> release_frame(OutputDuplication& duplication) {
  auto& d = desktops();
  std::lock_guard lock(d.mutex);
  d.stats.release_calls += 1;
  duplication.set_frame_held(false);
  auto& desktop = d.by_monitor[duplication.monitor()];
  if (!desktop.release.empty()) {
    auto code = desktop.release.front();
    desktop.release.pop_front();
    if (code != 0) return std::unexpected(Error{code});
  }
  return {};
}

std::expected<void, Error> wait_for_vblank(Output& output) {
  std::function<void(Rational)> hook;
  {
    auto& d = desktops();
    std::lock_guard lock(d.mutex);
    d.stats.vblank_waits += 1;
    if (d.vblank_failure) return std::unexpected(Error{*d.vblank_failure});
    // Copied so that the hook runs outside the lock and may itself call the sim functions.
    hook = d.vblank_hook;
  }
  auto rate = output.refresh_rate();
  if (hook) {
    hook(rate);
    return {};
  }
  // A monitor that is gone reports 0/0, which would divide by zero below.
  if (rate.numerator == 0 || rate.denominator == 0) return std::unexpected(Error{win32::kEFail});
  // One refresh period: 60/1 gives 16,666,666 ns. The long long factor keeps the product from
  // overflowing for any 32-bit denominator.
  std::this_thread::sleep_for(
      std::chrono::nanoseconds(1'000'000'000ll * rate.denominator / rate.numerator));
  return {};
}

}  // namespace torvex::platform::dxgi

namespace torvex::platform::sim::dxgi {

using platform::dxgi::desktops;
using platform::dxgi::Hmonitor;
using platform::dxgi::Rational;
using platform::win32::Hresult;

void script_acquire(Hmonitor monitor, std::vector<AcquireStep> steps) {
  std::lock_guard lock(desktops().mutex);
  auto& queue = desktops().by_monitor[monitor].acquire;
  queue.insert(queue.end(), steps.begin(), steps.end());
}

void set_acquire_idle(Hmonitor monitor, std::function<AcquireStep()> idle) {
  std::lock_guard lock(desktops().mutex);
  desktops().by_monitor[monitor].idle = std::move(idle);
}

void script_release(Hmonitor monitor, std::vector<Hresult> codes) {
  std::lock_guard lock(desktops().mutex);
  auto& queue = desktops().by_monitor[monitor].release;
  queue.insert(queue.end(), codes.begin(), codes.end());
}

void fail_wait_for_vblank(std::optional<Hresult> code) {
  std::lock_guard lock(desktops().mutex);
  desktops().vblank_failure = code;
}

void set_vblank_hook(std::function<void(Rational)> hook) {
  std::lock_guard lock(desktops().mutex);
  desktops().vblank_hook = std::move(hook);
}

DuplicationStats duplication_stats() {
  std::lock_guard lock(desktops().mutex);
  return desktops().stats;
}

void reset_duplication() {
  std::lock_guard lock(desktops().mutex);
  auto& d = desktops();
  // Also drops the cached textures and image counts, so the next new image is number 1 again.
  d.by_monitor.clear();
  d.vblank_failure.reset();
  d.vblank_hook = nullptr;
  d.stats = {};
}

}  // namespace torvex::platform::sim::dxgi
