#pragma once
// Simulation controls of the executable icons (platform/win32/icons.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torvex::platform::sim::win32 {

/// The first icon of one executable, at the size the file holds it.
struct Icon {
  std::u16string path;  // matched exactly
  std::int32_t width = 0;
  std::int32_t height = 0;
  /// width * height * 4 bytes, blue-green-red-alpha, top row first.
  std::vector<std::uint8_t> bgra;
};

/// The pixels the world file's icons get: pixel (x, y) is blue x % 256,
/// green y % 256, red (x + y) % 256 and the given alpha.
Icon patterned_icon(std::u16string path, std::int32_t width, std::int32_t height,
                    std::uint8_t alpha);

void set_icons(std::vector<Icon> icons);

enum class IconStep {
  PrivateExtractIcons,
  GetIconInfo,
  /// GetIconInfo succeeds without a colour bitmap (a monochrome icon).
  NoColorBitmap,
  GetObject,
  GetDc,
  GetDibits,
  /// Give the object back, then report failure.
  ReleaseDc,
  DeleteObject,
  DestroyIcon,
};

/// The step fails while set.
void fail_icon_step(IconStep step, bool fail = true);

/// Icons, bitmaps and device contexts handed out and not given back.
std::size_t live_icons();
std::size_t live_bitmaps();
std::size_t live_dcs();

/// No icons and no failures; the live counts are kept.
void reset_icons();

}  // namespace torvex::platform::sim::win32
