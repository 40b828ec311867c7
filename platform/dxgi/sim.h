#pragma once
// Simulation controls of the graphics machine behind the DXGI and Direct3D
// 11 stand-ins: which adapters exist, what they can do, which monitors each
// drives, and the failure points of the DXGI calls.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/dxgi/dxgi.h"

namespace torvex::platform::sim::dxgi {

using platform::dxgi::Hmonitor;
using platform::dxgi::Luid;
using platform::dxgi::Rational;
using platform::dxgi::Rect;
using platform::dxgi::Rotation;
using platform::win32::Hresult;

/// One monitor of the display topology, driven by the adapter that lists it.
struct Monitor {
  Hmonitor handle = 0;
  Rect desktop;
  Rotation rotation = Rotation::Identity;
  std::uint32_t format = 87;
  Rational refresh_rate{60, 1};
  std::u16string device_name;
};

struct Adapter {
  std::u16string description;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  Luid luid;
  std::uint64_t dedicated_video_memory = 0;
  /// The best Direct3D feature level the adapter offers (0xB100 = 11_1).
  std::uint32_t best_feature_level = 0xB100;
  std::vector<Monitor> monitors;
  /// GetDesc1 of this adapter fails with this code.
  std::optional<Hresult> desc_failure;
  /// D3D11CreateDevice on this adapter fails with this code.
  std::optional<Hresult> device_failure;
};

/// The failure points of the DXGI stand-in (see platform/win32/fault.h: a
/// code of 0 makes an object-returning call succeed with nothing).
enum class Point : std::uint8_t {
  CreateFactory,    // CreateDXGIFactory1
  EnumAdapters,     // every EnumAdapters1 index
  QueryAdapter,     // IDXGIAdapter1 -> IDXGIAdapter
  GetAdapter,       // IDXGIDevice::GetAdapter
  EnumOutputs,      // every EnumOutputs index
  OutputDesc,       // IDXGIOutput::GetDesc
  QueryOutput6,     // IDXGIOutput -> IDXGIOutput6
  DuplicateOutput,  // IDXGIOutput1::DuplicateOutput
};

/// Replaces the machine's adapters (enumeration order = list order).
void set_adapters(std::vector<Adapter> adapters);
std::vector<Adapter> adapters();

void fail_at(Point point, Hresult code);
void clear(Point point);
std::optional<Hresult> failure_at(Point point);

/// No adapters, no failures.
void reset();

/// An adapter of `vendor_id` with a made-up name and the given LUID low part.
Adapter make_adapter(std::uint32_t vendor_id, std::uint32_t luid_low);

/// A 1920x1080 monitor at (x, 0) named "\\\\.\\DISPLAY<number>".
Monitor make_monitor(Hmonitor handle, int number, std::int32_t x = 0);

}  // namespace torvex::platform::sim::dxgi
