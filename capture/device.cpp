/*
 * Creates the Direct3D 11 device for a capture session and wraps it for WinRT.
 * create_capture_device looks for an NVIDIA adapter when asked to, and falls back to the default
 * hardware device if the search or the creation fails. Both routes end in the local create_device,
 * which applies the same flags, null checks and minimum feature level. create_direct3d_device is a
 * separate, later step that takes an existing device. Nothing is shared between calls, and
 * failures come back as values.
 */
#include "capture/device.h"

#include <array>

namespace torvex::capture {
namespace {

namespace d3d11 = platform::d3d11;
namespace dxgi = platform::dxgi;
using platform::win32::Error;

// Highest first, since Direct3D takes the first level the adapter supports. The entries below 11_0
// let creation succeed on older hardware, so that create_device can report the feature level as
// the reason instead of a Windows error.
constexpr std::array<d3d11::FeatureLevel, 7> kFeatureLevels{
    d3d11::FeatureLevel::Level11_1, d3d11::FeatureLevel::Level11_0, d3d11::FeatureLevel::Level10_1,
    d3d11::FeatureLevel::Level10_0, d3d11::FeatureLevel::Level9_3,  d3d11::FeatureLevel::Level9_2,
    d3d11::FeatureLevel::Level9_1};

std::expected<CaptureDevice, DeviceError> create_device(
    const std::shared_ptr<dxgi::Adapter>& adapter, d3d11::DriverType driver_type) {
  auto created = d3d11::create_device(adapter, driver_type, d3d11::kCreateDeviceBgraSupport,
                                      kFeatureLevels, d3d11::kSdkVersion);
  if (!created) {
    return std::unexpected(DeviceError::WindowsError{created.error()});
  }
  // Success with a null pointer becomes an error with code 0, so a returned CaptureDevice has both
  // pointers set.
  if (created->device == nullptr || created->context == nullptr) {
    return std::unexpected(DeviceError::WindowsError{Error{0}});
  }
  // The levels are compared as numbers, which grow with the level: 10_1 is refused, while 11_0 and
  // 11_1 pass.
  if (static_cast<std::uint32_t>(created->feature_level) <
      static_cast<std::uint32_t>(d3d11::FeatureLevel::Level11_0)) {
    return std::unexpected(DeviceError::FeatureLevelNotSatisfied{});
  }
  return CaptureDevice{std::move(created->device), std::move(created->context)};
}

}  // namespace

std::string DeviceError::display() const {
  if (const auto* windows = std::get_if<WindowsError>(&value_)) {
    return "Windows API Error: " + windows->error.text();
  }
  return "Failed to create DirectX device with the recommended feature levels";
}

std::expected<CaptureDevice, DeviceError> create_capture_device(std::uint8_t native_nvenc) {
  // Only the exact value 1 asks for NVIDIA; 0, 2 or any other value goes straight to the default
  // device.
  if (native_nvenc == 1) {
    if (auto adapter = find_nvidia_adapter()) {
      // The NVIDIA device is a preference, not a requirement: on failure the
      // session still records on the default adapter.
      if (auto device = create_d3d11_device_on_adapter(adapter)) {
        return device;
      }
    }
  }
  return create_default_d3d11_device();
}

std::shared_ptr<dxgi::Adapter> find_nvidia_adapter() {
  auto factory = dxgi::create_dxgi_factory1();
  if (!factory || *factory == nullptr) {
    return nullptr;
  }
  // The loop has no bound of its own and ends when enumeration fails or yields null past the last
  // adapter. An adapter whose description cannot be read is skipped like one of another vendor,
  // but a failed query on a match ends the search with null.
  for (std::uint32_t index = 0;; ++index) {
    auto adapter = (*factory)->enum_adapters1(index);
    if (!adapter || *adapter == nullptr) {
      return nullptr;
    }
    auto desc = (*adapter)->get_desc1();
    if (!desc || desc->vendor_id != dxgi::kVendorNvidia) {
      continue;
    }
    auto plain = (*adapter)->query_adapter();
    if (!plain) {
      return nullptr;
    }
    return *plain;
  }
}

std::expected<CaptureDevice, DeviceError> create_d3d11_device_on_adapter(
    const std::shared_ptr<dxgi::Adapter>& adapter) {
  // Direct3D requires the Unknown driver type when an adapter is given explicitly, and rejects
  // Hardware there. The default path passes no adapter and so must name Hardware.
  return create_device(adapter, d3d11::DriverType::Unknown);
}

std::expected<CaptureDevice, DeviceError> create_default_d3d11_device() {
  return create_device(nullptr, d3d11::DriverType::Hardware);
}

// Goes from the D3D11 device to its DXGI interface, then to a WinRT object, then to that object's
// Direct3D interface. Each step is checked for both an error and a null result, with null reported
// as code 0, so a successful return is never null.
std::expected<std::shared_ptr<platform::winrt::Direct3DDevice>, Error> create_direct3d_device(
    d3d11::Device& device) {
  auto dxgi_device = device.query_dxgi_device();
  if (!dxgi_device) {
    return std::unexpected(dxgi_device.error());
  }
  if (*dxgi_device == nullptr) {
    return std::unexpected(Error{0});
  }
  auto inspectable = platform::winrt::create_direct3d11_device_from_dxgi_device(*dxgi_device);
  if (!inspectable) {
    return std::unexpected(inspectable.error());
  }
  if (*inspectable == nullptr) {
    return std::unexpected(Error{0});
  }
  auto direct3d = (*inspectable)->query_direct3d_device();
  if (!direct3d) {
    return std::unexpected(direct3d.error());
  }
  if (*direct3d == nullptr) {
    return std::unexpected(Error{0});
  }
  return *direct3d;
}

}  // namespace torvex::capture
