#pragma once
// Simulation controls of the Direct3D 11 stand-in. Adapters and their best
// levels are scripted through platform/dxgi/sim.h; these add the failure
// points of the device calls and count the calls a context refused.

#include <cstdint>
#include <optional>

#include "platform/win32/error.h"

namespace torvex::platform::sim::d3d11 {

using platform::win32::Hresult;

enum class Point : std::uint8_t {
  CreateDevice,           // every D3D11CreateDevice, whatever the adapter
  CreateTexture,          // ID3D11Device::CreateTexture2D
  QueryDxgiDevice,        // ID3D11Device -> IDXGIDevice / IDXGIDevice4
  QueryMultithread,       // ID3D11Device -> ID3D10Multithread
  QueryVideoDevice,       // ID3D11Device -> ID3D11VideoDevice
  QueryVideoContext,      // ID3D11DeviceContext -> ID3D11VideoContext
  QueryVideoContext1,     // ID3D11VideoContext -> ID3D11VideoContext1
  QueryEnumerator1,       // enumerator -> ID3D11VideoProcessorEnumerator1
  CreateVideoEnumerator,  // CreateVideoProcessorEnumerator
  CreateVideoProcessor,   // CreateVideoProcessor
  CreateVideoOutputView,  // CreateVideoProcessorOutputView
  CreateVideoInputView,   // CreateVideoProcessorInputView
  CheckFormatConversion,  // CheckVideoProcessorFormatConversion
  VideoProcessorBlt,      // VideoProcessorBlt
};

/// CheckVideoProcessorFormatConversion answers "not supported" while on.
void set_conversion_unsupported(bool on);

/// Calls into the video device, video context and enumerator so far.
std::uint64_t video_calls();

void fail_at(Point point, Hresult code);
void clear(Point point);

/// Context calls refused so far (wrong device, bad region, bad map...).
std::uint64_t refused_calls();

/// Devices created so far.
std::uint64_t devices_created();

/// No failures, conversions supported; counters back to 0.
void reset();

}  // namespace torvex::platform::sim::d3d11
