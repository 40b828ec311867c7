/*
 * Creates the WinRT wrappers around DXGI devices and textures and answers their interface queries.
 * Factories and queries consult the fault table shared with the apartment calls, and a query that
 * is not scripted returns the very object it was called on.
 */
#include "platform/winrt/direct3d.h"

#include "platform/win32/fault.h"
#include "platform/winrt/sim.h"

namespace torvex::platform::winrt {
namespace sim = platform::sim::winrt;

// Defined with the apartment stand-in: one fault table for the facility.
win32::FaultTable<sim::Point>& winrt_faults();

namespace {

// A scripted failure of an object-returning call; code 0 is an empty success.
template <class T>
std::optional<std::expected<std::shared_ptr<T>, Error>> scripted(sim::Point point) {
  // Three outcomes: nullopt means carry on with the real work, a nonzero code becomes an error,
  // and code 0 becomes a success holding a null pointer, so callers must check the pointer too.
  if (auto code = winrt_faults().at(point)) {
    if (*code == 0) {
      return std::shared_ptr<T>();
    }
    return std::unexpected(Error{*code});
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::shared_ptr<Direct3DDevice>, Error> Direct3DDevice::query_direct3d_device() {
  if (auto failed = scripted<Direct3DDevice>(sim::Point::QueryDirect3DDevice)) {
    return *failed;
  }
  // Needs an object already owned by a shared_ptr, as the factories below provide; otherwise
  // shared_from_this throws.
  return shared_from_this();
}

std::expected<std::shared_ptr<Direct3DSurface>, Error> Direct3DSurface::query_direct3d_surface() {
  if (auto failed = scripted<Direct3DSurface>(sim::Point::QueryDirect3DSurface)) {
    return *failed;
  }
  return shared_from_this();
}

std::expected<std::shared_ptr<Direct3DDevice>, Error> create_direct3d11_device_from_dxgi_device(
    const std::shared_ptr<dxgi::Device>& device) {
  // A null argument is reported even when a failure is scripted for this call.
  if (!device) {
    return std::unexpected(Error{win32::kEPointer});
  }
  if (auto failed = scripted<Direct3DDevice>(sim::Point::CreateDirect3DDevice)) {
    return *failed;
  }
  return std::make_shared<Direct3DDevice>(device);
}

std::expected<std::shared_ptr<Direct3DSurface>, Error> create_direct3d11_surface_from_dxgi_surface(
    const std::shared_ptr<d3d11::Texture2D>& texture) {
  if (!texture) {
    return std::unexpected(Error{win32::kEPointer});
  }
  if (auto failed = scripted<Direct3DSurface>(sim::Point::CreateDirect3DSurface)) {
    return *failed;
  }
  return std::make_shared<Direct3DSurface>(texture);
}

}  // namespace torvex::platform::winrt
