/*
 * Goes from a D3D11 device to its DXGI device, adapter and outputs, and from the matching output
 * to its duplication, leaving at the first step that fails. Steps that hand out an interface are
 * checked twice, for an error and for a null pointer, since a call can succeed without an object.
 * Failures travel as DuplicationOpenError values, and display() turns them into text.
 */
#include "capture/duplication.h"

#include "platform/win32/dpi_awareness.h"

namespace torvex::capture {
namespace {

namespace dxgi = platform::dxgi;
namespace win32 = platform::win32;

std::unexpected<DuplicationOpenError> windows_error(const win32::Error& error) {
  return std::unexpected(DuplicationOpenError(DuplicationOpenError::WindowsError{error}));
}

}  // namespace

std::string DuplicationOpenError::display() const {
  if (const auto* windows = std::get_if<WindowsError>(&value_)) {
    return "Windows API error: " + windows->error.text();
  }
  return "Failed to find DXGI output for the specified monitor";
}

std::expected<OutputDuplication, DuplicationOpenError> open_output_duplication(
    const std::shared_ptr<platform::d3d11::Device>& device,
    const std::shared_ptr<platform::d3d11::DeviceContext>& context, dxgi::Hmonitor monitor) {
  // Every interface below is reference-counted: a failure return releases
  // what was obtained so far.
  auto dxgi_device = device->query_dxgi_device();
  if (!dxgi_device) {
    return windows_error(dxgi_device.error());
  }
  // Success without an object is reported as Windows error code 0, which display() renders as
  // "Windows API error: 0x00000000".
  if (*dxgi_device == nullptr) {
    return windows_error(win32::Error{0});
  }
  auto adapter = (*dxgi_device)->get_adapter();
  if (!adapter) {
    return windows_error(adapter.error());
  }
  if (*adapter == nullptr) {
    return windows_error(win32::Error{0});
  }

  std::shared_ptr<dxgi::Output> found;
  // The loop has no upper bound: the first index that yields an error or a null output ends it. An
  // enumeration error therefore surfaces as OutputNotFound and not as a WindowsError.
  for (std::uint32_t index = 0;; ++index) {
    auto output = (*adapter)->enum_outputs(index);
    if (!output || *output == nullptr) {
      break;
    }
    auto desc = (*output)->get_desc();
    // A failed description ends the whole open, even if a later output would have matched.
    if (!desc) {
      return windows_error(desc.error());
    }
    if (desc->monitor == monitor) {
      found = *output;
      break;
    }
  }
  if (!found) {
    return std::unexpected(DuplicationOpenError::OutputNotFound{});
  }

  auto output6 = found->query_output6();
  if (!output6) {
    return windows_error(output6.error());
  }
  if (*output6 == nullptr) {
    return windows_error(win32::Error{0});
  }

  // The awareness is process-wide and can be set once; a refusal means an
  // earlier open (or the shell) already set it.
  auto aware =
      win32::set_process_dpi_awareness_context(win32::DpiAwarenessContext::PerMonitorAwareV2);
  // Access denied is let through so that a second open in the same process can go on; another code
  // ends the open before anything is duplicated.
  if (!aware && aware.error().code != win32::kEAccessDenied) {
    return windows_error(aware.error());
  }

  auto duplication = (*output6)->duplicate_output(**dxgi_device);
  if (!duplication) {
    return windows_error(duplication.error());
  }
  if (*duplication == nullptr) {
    return windows_error(win32::Error{0});
  }

  OutputDuplication open;
  open.device = device;
  open.context = context;
  // The description is read before the pointer is moved out on the next line, as the local is null
  // afterwards.
  open.desc = (*duplication)->get_desc();
  open.duplication = std::move(*duplication);
  open.adapter = std::move(*adapter);
  open.output = std::move(*output6);
  open.frame_acquired = false;
  return open;
}

}  // namespace torvex::capture
