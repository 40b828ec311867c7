/*
 * Simulates the path from an executable to its pixels. Extraction copies the icon registered for a
 * path under a new handle, get_icon_info derives a mask and usually a colour bitmap from it, and
 * get_dibits copies the colour rows out while a screen context is held. Objects stay in their maps
 * until delete_object or destroy_icon removes them, which is what the live counts measure. One
 * mutex guards all of this state, including the scripted failures.
 */
#include "platform/win32/icons.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/win32/icons_sim.h"

namespace torvex::platform::win32 {
namespace {

namespace sim = platform::sim::win32;

constexpr std::uint32_t kExtractFailed = 0xFFFFFFFF;
constexpr Hdc kScreenDc = 0xDC01;

struct BitmapObject {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bgra;  // empty for a mask
};

struct Icons {
  std::mutex mutex;
  std::map<std::u16string, sim::Icon> by_path;
  std::set<sim::IconStep> failing;
  std::map<Hicon, sim::Icon> icons;
  std::map<Hbitmap, BitmapObject> bitmaps;
  // A count is enough here, because get_dc hands out the same kScreenDc value on each success.
  std::size_t dcs = 0;
  std::uintptr_t next = 0x1C000;

  // Takes no lock itself; the caller must already hold the mutex, as for handle().
  bool fails(sim::IconStep step) const { return failing.contains(step); }
  // Icons and bitmaps draw from one counter, so their handles never coincide while it runs
  // upwards. The step comes first: the first handle is 0x1C004.
  std::uintptr_t handle() { return next += 4; }
};

Icons& state() {
  static Icons s;
  return s;
}

}  // namespace

std::uint32_t private_extract_icons(const char16_t* file, int index, int cx, int cy, Hicon* icons,
                                    std::uint32_t* ids, std::uint32_t count, std::uint32_t flags) {
  (void)cx;
  (void)cy;
  (void)flags;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (file == nullptr || s.fails(sim::IconStep::PrivateExtractIcons)) return kExtractFailed;
  // Reads up to the NUL, so an unterminated buffer must not be passed.
  const std::u16string path(file, std::char_traits<char16_t>::length(file));
  auto it = s.by_path.find(path);
  if (it == s.by_path.end()) return kExtractFailed;
  // Each known file has a single icon, at index 0. This comes after the path lookup, so an unknown
  // file reports kExtractFailed even when count is 0.
  if (index != 0 || count == 0 || icons == nullptr) return 0;
  const Hicon icon = s.handle();
  // A copy, so a later set_icons or reset_icons does not affect icons already handed out.
  s.icons[icon] = it->second;
  icons[0] = icon;
  if (ids != nullptr) ids[0] = 1;
  return 1;
}

bool get_icon_info(Hicon icon, IconInfo* info) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.icons.find(icon);
  if (it == s.icons.end() || info == nullptr || s.fails(sim::IconStep::GetIconInfo)) return false;
  *info = IconInfo{};
  info->mask = s.handle();
  // The empty pixel vector is what marks this bitmap as a mask in get_object and get_dibits. Both
  // bitmaps outlive destroy_icon and need their own delete_object.
  s.bitmaps[info->mask] = BitmapObject{it->second.width, it->second.height, {}};
  if (!s.fails(sim::IconStep::NoColorBitmap)) {
    info->color = s.handle();
    s.bitmaps[info->color] = BitmapObject{it->second.width, it->second.height, it->second.bgra};
  }
  return true;
}

int get_object(Hbitmap bitmap, int size, Bitmap* out) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.bitmaps.find(bitmap);
  if (it == s.bitmaps.end() || out == nullptr || size < static_cast<int>(sizeof(Bitmap)) ||
      s.fails(sim::IconStep::GetObject)) {
    return 0;
  }
  // A 48-pixel-wide colour bitmap reports 32 bits per pixel and 192 bytes per row.
  const bool color = !it->second.bgra.empty();
  *out = Bitmap{.type = 0,
                .width = it->second.width,
                .height = it->second.height,
                .width_bytes = it->second.width * (color ? 4 : 1),
                .planes = 1,
                .bits_pixel = static_cast<std::uint16_t>(color ? 32 : 1),
                .bits = nullptr};
  return static_cast<int>(sizeof(Bitmap));
}

Hdc get_dc(Hwnd window) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (window != 0 || s.fails(sim::IconStep::GetDc)) return 0;
  ++s.dcs;
  return kScreenDc;
}

int release_dc(Hwnd window, Hdc dc) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The zero test also keeps the unsigned count from wrapping on an unmatched release.
  if (window != 0 || dc != kScreenDc || s.dcs == 0) return 0;
  // Given back before the failure is looked up, so a scripted ReleaseDc failure leaves no context
  // counted as live.
  --s.dcs;
  return s.fails(sim::IconStep::ReleaseDc) ? 0 : 1;
}

int get_dibits(Hdc dc, Hbitmap bitmap, std::uint32_t start, std::uint32_t lines, void* bits,
               BitmapInfoHeader* info, std::uint32_t usage) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.bitmaps.find(bitmap);
  if (dc != kScreenDc || s.dcs == 0 || it == s.bitmaps.end() || info == nullptr ||
      s.fails(sim::IconStep::GetDibits)) {
    return 0;
  }
  const BitmapObject& b = it->second;
  // Only what the icon reader asks for: 32-bit BI_RGB at the bitmap's size.
  if (info->size != sizeof(BitmapInfoHeader) || info->bit_count != 32 ||
      info->compression != kBiRgb || usage != kDibRgbColors || info->width != b.width ||
      (info->height != b.height && info->height != -b.height) || b.bgra.empty()) {
    return 0;
  }
  const auto height = static_cast<std::uint32_t>(b.height);
  // Has to precede the subtraction below, which would wrap around for a start past the end.
  if (start >= height) return 0;
  // With height 48, start 40 and 20 lines requested, 8 remain.
  lines = std::min(lines, height - start);
  // Without a buffer the caller learns the line count and nothing is written.
  if (bits == nullptr) return static_cast<int>(lines);
  const std::size_t row = static_cast<std::size_t>(b.width) * 4;
  const bool top_down = info->height < 0;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::uint32_t i = 0; i < lines; ++i) {
    // Bottom-up images count their lines from the last row.
    const std::uint32_t line = start + i;
    const std::uint32_t source = top_down ? line : height - 1 - line;
    // Output is packed from the start of the buffer whatever start is, so the buffer needs lines *
    // row bytes. The source must hold width * height * 4 bytes, as Icon requires.
    std::memcpy(out + i * row, b.bgra.data() + source * row, row);
  }
  return static_cast<int>(lines);
}

bool delete_object(Hbitmap bitmap) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Removal comes before the scripted failure, so a false result can mean either an unknown handle
  // or a bitmap that is gone all the same. destroy_icon follows the same order.
  if (s.bitmaps.erase(bitmap) == 0) return false;
  return !s.fails(sim::IconStep::DeleteObject);
}

bool destroy_icon(Hicon icon) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.icons.erase(icon) == 0) return false;
  return !s.fails(sim::IconStep::DestroyIcon);
}

}  // namespace torvex::platform::win32

namespace torvex::platform::sim::win32 {

using platform::win32::state;

// Pixel (300, 10) gets blue 44, green 10 and red 54, since each value wraps at 256.
Icon patterned_icon(std::u16string path, std::int32_t width, std::int32_t height,
                    std::uint8_t alpha) {
  Icon icon{std::move(path), width, height, {}};
  icon.bgra.reserve(static_cast<std::size_t>(width) * height * 4);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      icon.bgra.push_back(static_cast<std::uint8_t>(x % 256));
      icon.bgra.push_back(static_cast<std::uint8_t>(y % 256));
      icon.bgra.push_back(static_cast<std::uint8_t>((x + y) % 256));
      icon.bgra.push_back(alpha);
    }
  }
  return icon;
}

void set_icons(std::vector<Icon> icons) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.by_path.clear();
  for (auto& icon : icons) {
    // The key is a copy because the stored icon keeps its own path. When two icons share a path,
    // the later one wins.
    auto path = icon.path;
    s.by_path[std::move(path)] = std::move(icon);
  }
}

void fail_icon_step(IconStep step, bool fail) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (fail) {
    s.failing.insert(step);
  } else {
    s.failing.erase(step);
  }
}

std::size_t live_icons() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.icons.size();
}

std::size_t live_bitmaps() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.bitmaps.size();
}

std::size_t live_dcs() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.dcs;
}

void reset_icons() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The handed-out objects and the handle counter are left alone, so leaks stay visible and old
  // handles are not issued again.
  s.by_path.clear();
  s.failing.clear();
}

}  // namespace torvex::platform::sim::win32
