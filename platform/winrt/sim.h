#pragma once
// Simulation controls of the WinRT and apartment stand-ins: failure points
// and the counters of apartment use.

#include <cstdint>
#include <optional>

#include "platform/win32/error.h"

namespace torvex::platform::sim::winrt {

using platform::win32::Hresult;

enum class Point : std::uint8_t {
  CoIncrementMtaUsage,
  CoDecrementMtaUsage,
  RoInitialize,
  CreateDirect3DDevice,   // CreateDirect3D11DeviceFromDXGIDevice
  QueryDirect3DDevice,    // IInspectable -> IDirect3DDevice
  CreateDirect3DSurface,  // CreateDirect3D11SurfaceFromDXGISurface
  QueryDirect3DSurface,   // IInspectable -> IDirect3DSurface
};

void fail_at(Point point, Hresult code);
void clear(Point point);

/// What the calling thread has done with apartments.
struct ThreadCounters {
  std::uint64_t mta_increments = 0;
  std::uint64_t mta_decrements = 0;
  std::uint64_t ro_initializes = 0;    // successful RoInitialize calls
  std::uint64_t ro_uninitializes = 0;  // RoUninitialize calls that ended one
  /// RoInitialize depth of the thread now.
  std::int64_t ro_depth = 0;
};
ThreadCounters thread_counters();

/// MTA usage cookies given out and not yet given back, over all threads.
std::int64_t outstanding_mta_usage();
/// RoInitialize depth summed over all threads.
std::int64_t outstanding_ro_initializations();

/// No failures. Counters are kept: they describe threads that still run.
void reset();

}  // namespace torvex::platform::sim::winrt
