#include "platform/d3d11/nv12_convert.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace torvex::platform::d3d11 {
namespace {

// BT.709 from full-range RGB to studio range, in 1/32768 (luma) and, for
// chroma from the sum of four pixels, in 1/131072.
constexpr int coeff(double c, double range) {
  return static_cast<int>(c * range / 255.0 * 32768.0 + (c < 0 ? -0.5 : 0.5));
}
constexpr int kYr = coeff(0.2126, 219), kYg = coeff(0.7152, 219), kYb = coeff(0.0722, 219);
constexpr int kUr = coeff(-0.1146, 224), kUg = coeff(-0.3854, 224), kUb = coeff(0.5, 224);
constexpr int kVr = coeff(0.5, 224), kVg = coeff(-0.4542, 224), kVb = coeff(-0.0458, 224);
constexpr int kYOffset = (16 << 15) + (1 << 14);
constexpr int kCOffset = (128 << 17) + (1 << 16);

// The scalar reference: vectorising is kept out of it.
#pragma GCC push_options
#pragma GCC optimize("no-tree-vectorize")
namespace scalar {
#include "platform/d3d11/nv12_rows.inc"
}
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("sse4.1")
#pragma GCC optimize("O3")
namespace sse41 {
#include "platform/d3d11/nv12_rows.inc"
}
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
#pragma GCC optimize("O3")
namespace avx2 {
#include "platform/d3d11/nv12_rows.inc"
}
#pragma GCC pop_options

struct Kernels {
  void (*vertical)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, int, int);
  void (*gather)(const std::uint8_t*, const std::int32_t*, std::uint32_t*, int);
  void (*weighted)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                   int);
  void (*luma)(const std::uint8_t*, std::uint8_t*, int);
  void (*chroma)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, int);
};

Kernels kernels(Nv12Path path) {
  switch (path) {
    case Nv12Path::Avx2:
      return {avx2::vertical_blend, avx2::gather, avx2::weighted_blend, avx2::luma_row,
              avx2::chroma_row};
    case Nv12Path::Sse41:
      return {sse41::vertical_blend, sse41::gather, sse41::weighted_blend, sse41::luma_row,
              sse41::chroma_row};
    case Nv12Path::Scalar:
      break;
  }
  return {scalar::vertical_blend, scalar::gather, scalar::weighted_blend, scalar::luma_row,
          scalar::chroma_row};
}

// Source positions of `out` sample centres in 1/128 of a sample: the whole
// part and the weight of the next sample (0 at the last one, so no read
// passes the edge).
void positions(int in, int out, std::vector<std::int32_t>& index, std::vector<std::uint8_t>& w) {
  index.resize(static_cast<std::size_t>(out));
  w.resize(static_cast<std::size_t>(out));
  for (int d = 0; d < out; ++d) {
    std::int64_t p = (static_cast<std::int64_t>(2 * d + 1) * in * 128) / (2 * out) - 64;
    p = std::max<std::int64_t>(p, 0);
    std::int32_t i = static_cast<std::int32_t>(p >> 7);
    std::uint8_t f = static_cast<std::uint8_t>(p & 127);
    if (i >= in - 1) {
      i = in - 1;
      f = 0;
    }
    index[static_cast<std::size_t>(d)] = i;
    w[static_cast<std::size_t>(d)] = f;
  }
}

}  // namespace

Nv12Path best_nv12_path() {
  static const Nv12Path best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Nv12Path::Avx2;
    if (__builtin_cpu_supports("sse4.1")) return Nv12Path::Sse41;
    return Nv12Path::Scalar;
  }();
  return best;
}

void bgra_to_nv12(const BgraImage& in, const Nv12Image& out, Nv12Path path) {
  if (in.width <= 0 || in.height <= 0 || out.width <= 0 || out.height <= 0) return;
  const Kernels k = kernels(path);
  const bool same_width = in.width == out.width;
  const bool same_height = in.height == out.height;
  std::vector<std::int32_t> x0, x1, y0;
  std::vector<std::uint8_t> wx, wy;
  // Horizontally: each output pixel's two source pixels gathered whole, then
  // blended byte by byte with its weight repeated for the four bytes.
  std::vector<std::uint8_t> wx_bytes;
  std::vector<std::uint32_t> left, right;
  if (!same_width) {
    positions(in.width, out.width, x0, wx);
    x1.resize(x0.size());
    wx_bytes.resize(wx.size() * 4);
    for (std::size_t x = 0; x < x0.size(); ++x) {
      x1[x] = wx[x] ? x0[x] + 1 : x0[x];
      std::fill_n(wx_bytes.begin() + static_cast<std::ptrdiff_t>(x * 4), 4, wx[x]);
    }
    left.resize(x0.size());
    right.resize(x0.size());
  }
  if (!same_height) positions(in.height, out.height, y0, wy);

  const std::size_t in_bytes = static_cast<std::size_t>(in.width) * 4;
  const std::size_t out_bytes = static_cast<std::size_t>(out.width) * 4;
  // Per scaled row: the vertical blend at the source width, then the row at
  // the output width (each only when that direction scales).
  std::vector<std::uint8_t> blended(same_height ? 0 : in_bytes);
  std::vector<std::uint8_t> rows(same_width ? 0 : out_bytes * 2);

  auto scaled_row = [&](int row, int slot) -> const std::uint8_t* {
    const std::uint8_t* line;
    if (same_height) {
      line = in.data + static_cast<std::size_t>(row) * in.pitch;
    } else {
      const auto r = static_cast<std::size_t>(row);
      const std::uint8_t* a = in.data + static_cast<std::size_t>(y0[r]) * in.pitch;
      if (wy[r] == 0) {
        line = a;
      } else {
        k.vertical(a, a + in.pitch, blended.data(), static_cast<int>(in_bytes), wy[r]);
        line = blended.data();
      }
    }
    if (same_width) return line;
    std::uint8_t* dst = rows.data() + static_cast<std::size_t>(slot) * out_bytes;
    k.gather(line, x0.data(), left.data(), out.width);
    k.gather(line, x1.data(), right.data(), out.width);
    k.weighted(reinterpret_cast<const std::uint8_t*>(left.data()),
               reinterpret_cast<const std::uint8_t*>(right.data()), wx_bytes.data(), dst,
               static_cast<int>(out_bytes));
    return dst;
  };

  // The vertical blend buffer is reused, so a row the next one still needs is
  // copied into its own slot when the width does not scale.
  std::vector<std::uint8_t> keep(same_width && !same_height ? in_bytes : 0);
  const int pairs = out.width / 2;
  for (int row = 0; row < out.height; row += 2) {
    const std::uint8_t* top = scaled_row(row, 0);
    if (!keep.empty() && top == blended.data()) {
      std::copy(blended.begin(), blended.end(), keep.begin());
      top = keep.data();
    }
    k.luma(top, out.y + static_cast<std::size_t>(row) * out.pitch, out.width);
    const std::uint8_t* bottom = top;
    if (row + 1 < out.height) {
      bottom = scaled_row(row + 1, 1);
      k.luma(bottom, out.y + static_cast<std::size_t>(row + 1) * out.pitch, out.width);
    }
    std::uint8_t* uv = out.uv + static_cast<std::size_t>(row / 2) * out.pitch;
    k.chroma(top, bottom, uv, pairs);
    if (out.width % 2) {
      // The odd last column stands for both of its block's columns.
      const std::uint8_t* t = top + static_cast<std::size_t>(out.width - 1) * 4;
      const std::uint8_t* d = bottom + static_cast<std::size_t>(out.width - 1) * 4;
      const std::uint8_t block[2][8] = {{t[0], t[1], t[2], t[3], t[0], t[1], t[2], t[3]},
                                        {d[0], d[1], d[2], d[3], d[0], d[1], d[2], d[3]}};
      scalar::chroma_row(block[0], block[1], uv + static_cast<std::size_t>(pairs) * 2, 1);
    }
  }
}

}  // namespace torvex::platform::d3d11
