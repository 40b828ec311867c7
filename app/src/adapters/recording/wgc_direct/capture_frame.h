#pragma once
// One captured image on its way through the video path: produced by the
// Windows Graphics Capture delegates or the desktop duplication thread, read
// by the frame handler, the session encoder and the video processor. It lives
// for one call of the frame handler; nothing keeps it afterwards.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/d3d11/d3d11.h"
#include "platform/winrt/direct3d.h"

namespace torvex::adapters::recording::wgc_direct {

struct CaptureFrame {
  /// 100-ns recorder ticks when the producer stamps the frame (desktop
  /// duplication); absent for Windows Graphics Capture frames, whose time is
  /// the platform frame's SystemRelativeTime.
  std::optional<std::int64_t> capture_time;
  /// Height of the window's title bar inside the image, for window captures.
  std::optional<std::uint32_t> title_bar_height;
  /// Opaque value of the producing capture layer, read by nobody else.
  std::uintptr_t producer_value = 0;
  /// The capture device that owns the texture; borrowed for the call.
  platform::d3d11::Device* device = nullptr;
  std::shared_ptr<platform::winrt::Direct3DSurface> surface;
  /// The captured image, BGRA 8-bit.
  std::shared_ptr<platform::d3d11::Texture2D> texture;
  /// The capture device's immediate context; borrowed for the call.
  platform::d3d11::DeviceContext* context = nullptr;
  /// The platform frame of a Windows Graphics Capture frame.
  std::shared_ptr<platform::winrt::Direct3D11CaptureFrame> capture_frame;
  /// The captured content inside the texture: at least 1 and at most the
  /// texture's size in each direction.
  std::uint32_t content_width = 1;
  std::uint32_t content_height = 1;
  platform::d3d11::Texture2DDesc texture_desc;
  /// The pixel format the producer asked for (87 for BGRA).
  std::uint32_t color_format = platform::d3d11::kFormatB8G8R8A8Unorm;

  /// The frame's time: the stamped capture time, else the platform frame's.
  std::optional<std::int64_t> time() const;
};

/// `content` limited to 1..`texture` (a non-positive content side counts as
/// 1), as every producer must report it.
std::uint32_t clamp_content_side(std::int64_t content, std::uint32_t texture);

}  // namespace torvex::adapters::recording::wgc_direct
