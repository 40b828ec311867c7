#pragma once
// The capture device: the Direct3D 11 device (and its immediate context) that
// every texture of a session's capture and encoding lives on. It sits on the
// first NVIDIA adapter when the session encodes with native NVENC, since
// NVENC registers the captured textures directly; otherwise, or when that
// fails, on the default hardware adapter.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/d3d11/d3d11.h"
#include "platform/dxgi/dxgi.h"
#include "platform/win32/error.h"
#include "platform/winrt/direct3d.h"

namespace torvex::capture {

struct CaptureDevice {
  std::shared_ptr<platform::d3d11::Device> device;
  std::shared_ptr<platform::d3d11::DeviceContext> context;
};

class DeviceError {
 public:
  struct FeatureLevelNotSatisfied {};
  struct WindowsError {
    platform::win32::Error error;
  };
  using Variant = std::variant<FeatureLevelNotSatisfied, WindowsError>;

  /// Any one variant converts implicitly.
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  DeviceError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }
  /// "Failed to create DirectX device with the recommended feature levels",
  /// or "Windows API Error: " (capital E) and the error's text.
  std::string display() const;

 private:
  Variant value_;
};

/// On the first NVIDIA adapter when `native_nvenc` is 1 and that works,
/// else on the default hardware adapter; only the default path's error is
/// returned.
std::expected<CaptureDevice, DeviceError> create_capture_device(std::uint8_t native_nvenc);

/// The first adapter (in enumeration order) whose vendor is NVIDIA.
std::shared_ptr<platform::dxgi::Adapter> find_nvidia_adapter();

/// A device on `adapter` at feature level 11_0 or better, with BGRA support.
std::expected<CaptureDevice, DeviceError> create_d3d11_device_on_adapter(
    const std::shared_ptr<platform::dxgi::Adapter>& adapter);

/// The same on the default hardware adapter.
std::expected<CaptureDevice, DeviceError> create_default_d3d11_device();

/// The WinRT IDirect3DDevice wrapping `device`, for Windows Graphics Capture.
std::expected<std::shared_ptr<platform::winrt::Direct3DDevice>, platform::win32::Error>
create_direct3d_device(platform::d3d11::Device& device);

}  // namespace torvex::capture
