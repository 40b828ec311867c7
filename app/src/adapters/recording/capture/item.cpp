/*
 * Turns window and monitor handles into capture items, lists the monitors and reads a monitor's
 * device name as UTF-8. Both item functions share one helper that fetches the interop factory,
 * runs the given create call and passes on the first error, so a returned value holds a non-null
 * item. Device names go through the strict UTF-16 check before they are converted.
 */
#include "app/src/adapters/recording/capture/item.h"

#include "platform/win32/wide.h"

namespace torvex::adapters::recording::capture {
namespace {

using platform::win32::Error;
using ItemResult = std::expected<std::shared_ptr<platform::wgc::GraphicsCaptureItem>, Error>;

template <class Create>
ItemResult create_item(Create create) {
  auto interop = platform::wgc::get_item_interop_factory();
  if (!interop) return std::unexpected(interop.error());
  // Code 0 marks a call that reported success but gave no object.
  if (*interop == nullptr) return std::unexpected(Error{0});
  auto item = create(**interop);
  if (!item) return std::unexpected(item.error());
  if (*item == nullptr) return std::unexpected(Error{0});
  return item;
}

}  // namespace

ItemResult capture_item_for_window(platform::win32::Hwnd window) {
  return create_item([&](platform::wgc::ItemInterop& interop) {
    return interop.create_for_window(window, platform::wgc::kIidIGraphicsCaptureItem);
  });
}

ItemResult capture_item_for_monitor(platform::win32::Hmonitor monitor) {
  return create_item([&](platform::wgc::ItemInterop& interop) {
    return interop.create_for_monitor(monitor, platform::wgc::kIidIGraphicsCaptureItem);
  });
}

std::expected<std::vector<platform::win32::Hmonitor>, Error> enumerate_monitors() {
  return platform::win32::enum_display_monitors();
}

std::optional<std::string> strict_from_wide(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs a low one right after it: D83D DE00 passes, D83D 0041 or a final
      // D83D does not. The size test comes first to keep the read in range.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      // Steps over the low half, which the next turn would otherwise reject as unpaired.
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return platform::win32::from_wide(text);
}

std::expected<std::string, CaptureMonitorError> monitor_device_name(
    platform::win32::Hmonitor monitor) {
  using Kind = CaptureMonitorError::Kind;
  auto info = platform::win32::get_monitor_info(monitor);
  if (!info) return std::unexpected(CaptureMonitorError{Kind::InfoFailed, {}});
  std::u16string_view device = info->device;
  // Without a NUL, find gives npos and substr keeps the whole text.
  device = device.substr(0, device.find(u'\0'));
  auto name = strict_from_wide(device);
  if (!name) {
    return std::unexpected(
        CaptureMonitorError{Kind::StringConversion, "invalid utf-16: lone surrogate found"});
  }
  return *name;
}

}  // namespace torvex::adapters::recording::capture
