#pragma once
// Simulation controls of the Windows Graphics Capture stand-in: which
// ApiInformation answers the platform gives, the failure points, and the
// capture sources (windows and monitors) that produce a moving test pattern.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/error.h"
#include "platform/winrt/direct3d.h"

namespace torvex::platform::sim::wgc {

using platform::win32::Hresult;
using platform::winrt::SizeInt32;

/// Failure points (code 0 makes an object-returning call succeed with
/// nothing).
enum class Point : std::uint8_t {
  ContractQuery,  // ApiInformation.IsApiContractPresent
  PropertyQuery,  // ApiInformation.IsPropertyPresent
  IsSupported,
  ActivationFactory,
  CreateForWindow,
  CreateForMonitor,
  ItemSize,
  AddClosed,
  RemoveClosed,
  CreateController,
  ShutdownQueue,
  SetCompleted,
  CreatePool,
  RecreatePool,
  TryGetNextFrame,
  AddFrameArrived,
  RemoveFrameArrived,
  ClosePool,
  CreateSession,
  SetCursor,
  SetBorder,
  SetSecondaryWindows,
  SetMinUpdateInterval,
  SetDirtyRegion,
  StartCapture,
  CloseSession,
};
void fail_at(Point point, Hresult code);
void clear(Point point);

/// Universal API contract 8 present (default yes).
void set_contract_present(bool present);
/// A GraphicsCaptureSession property present (all present by default).
void set_property_present(std::string property, bool present);
/// GraphicsCaptureSession.IsSupported (default yes).
void set_supported(bool supported);

/// A source for the window or monitor `handle`: its content size. Items for
/// windows and monitors without a source are sized from their rectangles.
void set_source(std::uintptr_t handle, SizeInt32 size);
void resize_source(std::uintptr_t handle, SizeInt32 size);

/// Offers one frame of the source to every started capture of it: the next
/// pattern image in a free pool buffer, stamped with the performance
/// counter, then FrameArrived on the capture's thread. Returns once every
/// capture's thread has run the event (or dropped it); the number of
/// captures whose event ran.
std::size_t deliver_frame(std::uintptr_t handle);

/// A rate and a script for run_source.
struct SourceScript {
  std::uint32_t fps = 60;
  /// From frame n on (0-based) the content has the size.
  std::vector<std::pair<std::uint64_t, SizeInt32>> resizes;
};
/// Delivers `frames` frames at the script's rate: before each frame,
/// `advance` moves the simulated clock by one frame time.
void run_source(std::uintptr_t handle, const SourceScript& script, std::uint64_t frames,
                const std::function<void(std::chrono::nanoseconds)>& advance);

/// The source ends: Closed on every item made for it that has a handler;
/// returns once those threads ran it.
std::size_t close_source(std::uintptr_t handle);

struct Stats {
  std::uint64_t recreate_calls = 0;
  std::uint64_t frames_delivered = 0;
  std::uint64_t frames_dropped = 0;  // no free buffer, or no event handler
  std::uint64_t sessions_started = 0;
  /// FrameArrived and Closed events posted to capture threads so far.
  std::uint64_t events_posted = 0;
  std::optional<bool> border_required;
  std::optional<std::int64_t> min_update_interval;
  std::optional<bool> cursor_capture;
  std::optional<bool> secondary_windows;
  std::optional<std::uint32_t> dirty_region_mode;
  /// SizeInt32 of the last Create or Recreate.
  SizeInt32 last_pool_size;
};
Stats stats();

/// Everything present and supported, no sources, no failures, stats 0.
void reset();

}  // namespace torvex::platform::sim::wgc
