/*
 * Extracts one icon through Win32, reads its colour bitmap into RGBA bytes, compresses them to PNG
 * with libpng and wraps the result as base64 text. Each step returns an optional, and the first
 * failure ends the whole extraction with none. The icon handle is needed only until its pixels are
 * copied out. The alpha check sits between reading and encoding, because it changes the pixels the
 * encoder then sees.
 */
#include "app/src/adapters/recording/game_detection/exe_icon.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "app/src/commands/library/base64.h"
#include "platform/win32/icons.h"
#include "platform/win32/wide.h"

namespace torvex::adapters::recording::game_detection {
namespace {

namespace win32 = platform::win32;

constexpr int kIconSize = 256;
constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";

struct Pixels {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The bitmaps GetIconInfo hands out, deleted however the read ends.
struct IconBitmaps {
  win32::IconInfo info;
  ~IconBitmaps() {
    if (info.color != 0) {
      (void)win32::delete_object(info.color);
    }
    if (info.mask != 0) {
      (void)win32::delete_object(info.mask);
    }
  }
};

std::optional<Pixels> read_color_bitmap(win32::Hicon icon) {
  IconBitmaps bitmaps;
  // GetIconInfo creates new bitmaps that the caller must delete, hence the guard object. A
  // monochrome icon has only a mask and no colour bitmap, so it gives none here.
  if (!win32::get_icon_info(icon, &bitmaps.info) || bitmaps.info.color == 0) {
    return std::nullopt;
  }
  win32::Bitmap bitmap;
  if (win32::get_object(bitmaps.info.color, sizeof(bitmap), &bitmap) == 0 || bitmap.width <= 0 ||
      bitmap.height <= 0) {
    return std::nullopt;
  }
  win32::BitmapInfoHeader header{.size = sizeof(win32::BitmapInfoHeader),
                                 .width = bitmap.width,
                                 .height = -bitmap.height,  // top-down
                                 .planes = 1,
                                 .bit_count = 32,
                                 .compression = win32::kBiRgb};
  // Rows of 32-bit pixels need no padding, so the size is exactly width x height x 4: 256 x 256
  // takes 262,144 bytes.
  Pixels pixels{bitmap.width, bitmap.height,
                std::vector<std::uint8_t>(static_cast<std::size_t>(bitmap.width) *
                                          static_cast<std::size_t>(bitmap.height) * 4)};
  const win32::Hdc screen = win32::get_dc(0);
  if (screen == 0) {
    return std::nullopt;
  }
  const int lines =
      win32::get_dibits(screen, bitmaps.info.color, 0, static_cast<std::uint32_t>(bitmap.height),
                        pixels.rgba.data(), &header, win32::kDibRgbColors);
  (void)win32::release_dc(0, screen);
  if (lines == 0) {
    return std::nullopt;
  }
  // GDI writes each pixel as blue, green, red, alpha; swapping bytes 0 and 2 gives the RGBA order
  // declared to libpng.
  for (std::size_t i = 0; i < pixels.rgba.size(); i += 4) {
    std::swap(pixels.rgba[i], pixels.rgba[i + 2]);
  }
  return pixels;
}

std::optional<std::string> encode_png(const Pixels& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(pixels.width);
  image.height = static_cast<png_uint_32>(pixels.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only works out the size needed; the second call below does the
  // writing into a string of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  png.resize(size);
  return png;
}

}  // namespace

std::optional<std::string> executable_icon_data_url(std::string_view exe_path) {
  std::u16string units = win32::to_wide_nul(exe_path);
  // Drops the terminator so that the tests below count only the path's own units; the zero-filled
  // buffer supplies it again, since at most kMaxPath - 1 units are copied.
  units.pop_back();
  if (units.empty() || units.size() >= win32::kMaxPath) {
    return std::nullopt;
  }
  std::array<char16_t, win32::kMaxPath> buffer{};
  std::copy(units.begin(), units.end(), buffer.begin());

  win32::Hicon icon = 0;
  std::uint32_t id = 0;
  const std::uint32_t extracted =
      win32::private_extract_icons(buffer.data(), 0, kIconSize, kIconSize, &icon, &id, 1, 0);
  // Besides zero icons, PrivateExtractIcons reports a file it can't find as 0xFFFFFFFF.
  if (extracted == 0 || extracted == 0xFFFFFFFF || icon == 0) {
    return std::nullopt;
  }
  auto pixels = read_color_bitmap(icon);
  (void)win32::destroy_icon(icon);
  if (!pixels) {
    return std::nullopt;
  }
  // Icons without an alpha channel would come out invisible.
  bool any_alpha = false;
  for (std::size_t i = 3; i < pixels->rgba.size(); i += 4) {
    any_alpha = any_alpha || pixels->rgba[i] != 0;
  }
  // A single non-zero alpha byte leaves the whole channel as it was; only an entirely zero one is
  // made opaque.
  if (!any_alpha) {
    for (std::size_t i = 3; i < pixels->rgba.size(); i += 4) {
      pixels->rgba[i] = 255;
    }
  }
  const auto png = encode_png(*pixels);
  if (!png) {
    return std::nullopt;
  }
  return std::string(kDataUrlPrefix) + commands::library::encode_base64(*png);
}

}  // namespace torvex::adapters::recording::game_detection
