#pragma once
// The WinRT wrappers of Direct3D objects that Windows Graphics Capture works
// with: IDirect3DDevice over a DXGI device, IDirect3DSurface over a texture,
// and the captured frame of a frame pool.

#include <cstdint>
#include <expected>
#include <memory>

#include "platform/d3d11/d3d11.h"
#include "platform/dxgi/dxgi.h"
#include "platform/win32/error.h"
#include "platform/win32/live_objects.h"

namespace torvex::platform::winrt {

using win32::Error;

class Direct3DDevice : public win32::LiveObject,
                       public std::enable_shared_from_this<Direct3DDevice> {
 public:
  explicit Direct3DDevice(std::shared_ptr<dxgi::Device> device) : device_(std::move(device)) {}

  /// The IDirect3DDevice face of the inspectable the factory returned.
  std::expected<std::shared_ptr<Direct3DDevice>, Error> query_direct3d_device();
  const std::shared_ptr<dxgi::Device>& dxgi_device() const { return device_; }

 private:
  std::shared_ptr<dxgi::Device> device_;
};

class Direct3DSurface : public win32::LiveObject,
                        public std::enable_shared_from_this<Direct3DSurface> {
 public:
  explicit Direct3DSurface(std::shared_ptr<d3d11::Texture2D> texture)
      : texture_(std::move(texture)) {}

  /// The IDirect3DSurface face of the inspectable the factory returned.
  std::expected<std::shared_ptr<Direct3DSurface>, Error> query_direct3d_surface();
  /// The texture behind the surface (IDirect3DDxgiInterfaceAccess).
  const std::shared_ptr<d3d11::Texture2D>& texture() const { return texture_; }

 private:
  std::shared_ptr<d3d11::Texture2D> texture_;
};

struct SizeInt32 {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const SizeInt32&, const SizeInt32&) = default;
};

/// Direct3D11CaptureFrame: one frame taken from a capture frame pool.
class Direct3D11CaptureFrame : public win32::LiveObject {
 public:
  Direct3D11CaptureFrame(std::shared_ptr<Direct3DSurface> surface, SizeInt32 content_size,
                         std::int64_t system_relative_time)
      : surface_(std::move(surface)),
        content_size_(content_size),
        system_relative_time_(system_relative_time) {}

  const std::shared_ptr<Direct3DSurface>& surface() const { return surface_; }
  SizeInt32 content_size() const { return content_size_; }
  /// 100-ns ticks of the performance counter's time base.
  std::int64_t system_relative_time() const { return system_relative_time_; }

 private:
  std::shared_ptr<Direct3DSurface> surface_;
  SizeInt32 content_size_;
  std::int64_t system_relative_time_;
};

/// CreateDirect3D11DeviceFromDXGIDevice.
std::expected<std::shared_ptr<Direct3DDevice>, Error> create_direct3d11_device_from_dxgi_device(
    const std::shared_ptr<dxgi::Device>& device);

/// CreateDirect3D11SurfaceFromDXGISurface, given the texture's IDXGISurface.
std::expected<std::shared_ptr<Direct3DSurface>, Error> create_direct3d11_surface_from_dxgi_surface(
    const std::shared_ptr<d3d11::Texture2D>& texture);

}  // namespace torvex::platform::winrt
