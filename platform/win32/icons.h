#pragma once
// Executable icons through User32 and GDI: PrivateExtractIconsW, GetIconInfo,
// GetObjectW on a bitmap, GetDC / ReleaseDC of the screen, GetDIBits,
// DeleteObject and DestroyIcon, over the simulated icons of
// platform/win32/icons_sim.h (BGRA pixels per executable path). Every icon,
// bitmap and device context handed out counts as live until it is given
// back. Any thread.

#include <cstddef>
#include <cstdint>

#include "platform/win32/window_world.h"

namespace torvex::platform::win32 {

using Hicon = std::uintptr_t;
using Hbitmap = std::uintptr_t;
using Hdc = std::uintptr_t;

/// The path buffer PrivateExtractIconsW reads: MAX_PATH units with the NUL.
inline constexpr std::size_t kMaxPath = 260;
inline constexpr std::uint32_t kBiRgb = 0;
inline constexpr std::uint32_t kDibRgbColors = 0;

/// ICONINFO.
struct IconInfo {
  bool icon = true;
  std::uint32_t x_hotspot = 0;
  std::uint32_t y_hotspot = 0;
  Hbitmap mask = 0;
  Hbitmap color = 0;
};

/// BITMAP.
struct Bitmap {
  std::int32_t type = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t width_bytes = 0;
  std::uint16_t planes = 0;
  std::uint16_t bits_pixel = 0;
  void* bits = nullptr;
};

/// BITMAPINFOHEADER (a negative height is a top-down image).
struct BitmapInfoHeader {
  std::uint32_t size = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t planes = 0;
  std::uint16_t bit_count = 0;
  std::uint32_t compression = 0;
  std::uint32_t size_image = 0;
  std::int32_t x_pels_per_meter = 0;
  std::int32_t y_pels_per_meter = 0;
  std::uint32_t clr_used = 0;
  std::uint32_t clr_important = 0;
};

/// PrivateExtractIconsW(file, index, cx, cy, icons, ids, count, flags):
/// `file` is a NUL-terminated buffer of kMaxPath units. Answers the number
/// of icons extracted (0 when the file has none), 0xFFFFFFFF on failure.
std::uint32_t private_extract_icons(const char16_t* file, int index, int cx, int cy, Hicon* icons,
                                    std::uint32_t* ids, std::uint32_t count, std::uint32_t flags);
/// GetIconInfo: the icon's colour and mask bitmaps, both owned by the caller.
bool get_icon_info(Hicon icon, IconInfo* info);
/// GetObjectW on a bitmap: the bytes written (sizeof(Bitmap)), 0 on failure.
int get_object(Hbitmap bitmap, int size, Bitmap* out);
/// GetDC(window); only the screen (window 0) is simulated.
Hdc get_dc(Hwnd window);
/// ReleaseDC: 1 when released.
int release_dc(Hwnd window, Hdc dc);
/// GetDIBits of a 32-bit BI_RGB image: the lines copied, 0 on failure.
int get_dibits(Hdc dc, Hbitmap bitmap, std::uint32_t start, std::uint32_t lines, void* bits,
               BitmapInfoHeader* info, std::uint32_t usage);
/// DeleteObject of a bitmap.
bool delete_object(Hbitmap bitmap);
/// DestroyIcon.
bool destroy_icon(Hicon icon);

}  // namespace torvex::platform::win32
