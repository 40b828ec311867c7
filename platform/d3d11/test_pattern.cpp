/*
 * Paints one frame of a moving picture straight into a texture's CPU storage, without mapping it.
 * The frame number and picture size fix where the square sits; each pixel is then either the
 * square or one of eight vertical bars. A plane needs at most two painted rows, which are copied
 * down at the texture's pitch. NV12 takes a luma and a chroma pass, other formats one pass of four
 * bytes a pixel. No state is kept between calls.
 */
#include "platform/d3d11/test_pattern.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace torvex::platform::d3d11 {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

constexpr std::array<Rgb, 8> kBars{{{235, 235, 235},
                                    {235, 235, 16},
                                    {16, 235, 235},
                                    {16, 235, 16},
                                    {235, 16, 235},
                                    {235, 16, 16},
                                    {16, 16, 235},
                                    {16, 16, 16}}};
// Brighter than every bar, so the square shows even over the 235 grey one.
constexpr Rgb kSquare{255, 255, 255};

// Where the square is on `frame`: it moves 4 pixels a frame along a
// diagonal and bounces inside the picture.
struct Square {
  std::uint32_t x = 0, y = 0, size = 0;
  bool covers(std::uint32_t px, std::uint32_t py) const {
    return px >= x && px < x + size && py >= y && py < y + size;
  }
};

// Folds a growing distance into 0..span and back. With span 158, travel 160 lies past the span, so
// the result is 316 - 160 = 156, on the way back. A zero span returns early because the modulo
// would divide by zero.
std::uint32_t bounce(std::uint64_t travel, std::uint32_t span) {
  if (span == 0) {
    return 0;
  }
  std::uint64_t period = 2ull * span;
  std::uint64_t at = travel % period;
  return static_cast<std::uint32_t>(at <= span ? at : period - at);
}

Square square_for(std::uint32_t width, std::uint32_t height, std::uint64_t frame) {
  Square s;
  s.size = std::max<std::uint32_t>(2, std::min(width, height) / 8) & ~1u;
  // The floor of 2 can exceed a one-pixel side; without this clamp the subtractions below would
  // wrap around.
  s.size = std::min({s.size, width, height});
  // Even positions put the square's edges between NV12 chroma samples.
  s.x = bounce(frame * 4, width - s.size) & ~1u;
  s.y = bounce(frame * 4, height - s.size) & ~1u;
  return s;
}

Rgb colour_at(std::uint32_t x, std::uint32_t y, std::uint32_t width, const Square& square) {
  if (square.covers(x, y)) {
    return kSquare;
  }
  // With width 320, x = 100 gives 100 * 8 / 320 = 2, the third bar.
  return kBars[std::min<std::size_t>(kBars.size() - 1, std::size_t{x} * kBars.size() / width)];
}

// BT.709 limited range.
std::uint8_t luma(Rgb c) {
  return static_cast<std::uint8_t>(16 + (47 * c.r + 157 * c.g + 16 * c.b) / 256 * 219 / 255);
}
std::uint8_t chroma_u(Rgb c) {
  // The weights sum to zero, so greys and the white square give exactly 128.
  return static_cast<std::uint8_t>(128 + (-26 * c.r - 86 * c.g + 112 * c.b) / 256);
}
std::uint8_t chroma_v(Rgb c) {
  return static_cast<std::uint8_t>(128 + (112 * c.r - 102 * c.g - 10 * c.b) / 256);
}

// A row differs from another only by whether the square crosses it, so
// each kind is painted once and copied down the picture.
template <typename Paint>
void paint_rows(std::uint8_t* first, std::size_t pitch, std::uint32_t rows, std::size_t row_bytes,
                std::uint32_t y_step, const Square& square, Paint paint) {
  std::array<std::vector<std::uint8_t>, 2> made;
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint32_t y = r * y_step;
    auto& row = made[y >= square.y && y < square.y + square.size ? 1 : 0];
    // An empty vector marks a kind not painted yet. Its first row serves all later ones, so
    // `paint` may depend on y only through the square.
    if (row.size() != row_bytes) {
      row.resize(row_bytes);
      paint(row.data(), y);
    }
    std::memcpy(first + std::size_t{r} * pitch, row.data(), row_bytes);
  }
}

}  // namespace

void fill_test_pattern(Texture2D& texture, std::uint64_t frame) {
  const auto& desc = texture.desc();
  const std::uint32_t width = desc.width;
  const std::uint32_t height = desc.height;
  Square square = square_for(width, height, frame);
  auto storage = texture.storage();
  const std::size_t pitch = texture.pitch();

  if (desc.format == kFormatNv12) {
    paint_rows(storage.data(), pitch, height, width, 1, square,
               [&](std::uint8_t* row, std::uint32_t y) {
                 for (std::uint32_t x = 0; x < width; ++x) {
                   row[x] = luma(colour_at(x, y, width, square));
                 }
               });
    // Chroma row r stands for picture row 2r, and each pair takes the colour of its block's top
    // left pixel.
    paint_rows(storage.data() + std::size_t{height} * pitch, pitch, height / 2, width & ~1u, 2,
               square, [&](std::uint8_t* row, std::uint32_t y) {
                 for (std::uint32_t x = 0; x + 1 < width; x += 2) {
                   Rgb c = colour_at(x, y, width, square);
                   row[x] = chroma_u(c);
                   row[x + 1] = chroma_v(c);
                 }
               });
    return;
  }

  const bool bgra = desc.format == kFormatB8G8R8A8Unorm;
  paint_rows(storage.data(), pitch, height, std::size_t{width} * 4, 1, square,
             [&](std::uint8_t* row, std::uint32_t y) {
               for (std::uint32_t x = 0; x < width; ++x) {
                 Rgb c = colour_at(x, y, width, square);
                 std::uint8_t* px = row + std::size_t{x} * 4;
                 px[0] = bgra ? c.b : c.r;
                 px[1] = c.g;
                 px[2] = bgra ? c.r : c.b;
                 px[3] = 255;
               }
             });
}

}  // namespace torvex::platform::d3d11
