#pragma once
// Display settings and display-configuration queries of User32 over the
// simulated display topology (platform/win32/monitors.h) and the display
// records of platform/win32/display_sim.h: the current mode of a display
// device and, per active path, the GDI source name and the target's
// friendly name. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/error.h"

namespace torvex::platform::win32 {

inline constexpr std::uint32_t kEnumCurrentSettings = 0xFFFFFFFF;
inline constexpr std::uint32_t kQdcOnlyActivePaths = 0x00000002;

/// The fields of DEVMODEW that EnumDisplaySettingsW fills for a display.
struct DevMode {
  std::uint32_t pels_width = 0;
  std::uint32_t pels_height = 0;
  std::uint32_t display_frequency = 0;
};

/// EnumDisplaySettingsW(device, ENUM_CURRENT_SETTINGS): false (nothing) when
/// the device is unknown or its settings cannot be read. Other mode numbers
/// are not offered.
std::optional<DevMode> enum_display_settings(std::u16string_view device_name,
                                             std::uint32_t mode_number);

/// An adapter and the id of one of its sources or targets.
struct DisplayConfigId {
  std::uint32_t adapter_low = 0;
  std::int32_t adapter_high = 0;
  std::uint32_t id = 0;
  friend bool operator==(const DisplayConfigId&, const DisplayConfigId&) = default;
};

/// DISPLAYCONFIG_PATH_INFO: the source and target of one path.
struct DisplayConfigPath {
  DisplayConfigId source;
  DisplayConfigId target;
};

struct DisplayConfigBufferSizes {
  std::uint32_t paths = 0;
  std::uint32_t modes = 0;
};

/// GetDisplayConfigBufferSizes.
std::expected<DisplayConfigBufferSizes, Error> get_display_config_buffer_sizes(std::uint32_t flags);
/// QueryDisplayConfig into buffers of the given sizes: the paths (the mode
/// table is not modelled); ERROR_INSUFFICIENT_BUFFER when they are too small.
std::expected<std::vector<DisplayConfigPath>, Error> query_display_config(
    std::uint32_t flags, DisplayConfigBufferSizes capacity);
/// DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME):
/// viewGdiDeviceName.
std::expected<std::u16string, Error> display_config_source_name(const DisplayConfigId& source);
/// DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME):
/// monitorFriendlyDeviceName (may be empty).
std::expected<std::u16string, Error> display_config_target_name(const DisplayConfigId& target);

}  // namespace torvex::platform::win32
