#pragma once
// Opens desktop duplication of one monitor on the capture device: finds the
// output of the device's adapter that shows the monitor, makes the process
// per-monitor DPI aware, duplicates the output and reads its description.
// Runs on the duplication loop's thread; nothing is retried here.

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/d3d11/d3d11.h"
#include "platform/dxgi/dxgi.h"
#include "platform/win32/error.h"

namespace torvex::capture {

struct OutputDuplication {
  std::shared_ptr<platform::d3d11::Device> device;
  std::shared_ptr<platform::d3d11::DeviceContext> context;
  std::shared_ptr<platform::dxgi::OutputDuplication> duplication;
  std::shared_ptr<platform::dxgi::Adapter> adapter;
  /// The output, as IDXGIOutput6.
  std::shared_ptr<platform::dxgi::Output> output;
  platform::dxgi::OutduplDesc desc;
  /// False on return; the duplication loop's own flag.
  bool frame_acquired = false;
};

class DuplicationOpenError {
 public:
  struct OutputNotFound {};
  struct WindowsError {
    platform::win32::Error error;
  };
  using Variant = std::variant<OutputNotFound, WindowsError>;

  /// Any one variant converts implicitly.
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  DuplicationOpenError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }
  /// "Failed to find DXGI output for the specified monitor", or
  /// "Windows API error: " and the error's text.
  std::string display() const;

 private:
  Variant value_;
};

/// OutputNotFound when no output of the device's adapter shows `monitor`
/// (the monitor is driven by another adapter).
std::expected<OutputDuplication, DuplicationOpenError> open_output_duplication(
    const std::shared_ptr<platform::d3d11::Device>& device,
    const std::shared_ptr<platform::d3d11::DeviceContext>& context,
    platform::dxgi::Hmonitor monitor);

}  // namespace torvex::capture
