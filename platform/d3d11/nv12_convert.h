#pragma once
// Full-range BGRA to BT.709 studio-range NV12 with bilinear scaling, the
// video processor's conversion. One integer formula, run as plain scalar
// code or through SSE4.1 or AVX2 (chosen at run time); every path gives the
// same bytes.

#include <cstddef>
#include <cstdint>
#include <span>

namespace torvex::platform::d3d11 {

enum class Nv12Path : std::uint8_t { Scalar, Sse41, Avx2 };

/// The fastest path this processor runs.
Nv12Path best_nv12_path();

struct BgraImage {
  const std::uint8_t* data = nullptr;
  std::size_t pitch = 0;
  int width = 0;
  int height = 0;
};

struct Nv12Image {
  std::uint8_t* y = nullptr;   // width x height luma bytes
  std::uint8_t* uv = nullptr;  // (width+1)/2 Cb,Cr pairs on each of (height+1)/2 rows
  std::size_t pitch = 0;       // of both planes
  int width = 0;
  int height = 0;
};

/// Scales `in` onto the whole of `out` (pixel centres aligned) and converts.
/// Chroma is the mean of each 2x2 block, the last column or row repeated for
/// an odd size. Reads only inside `in`.
void bgra_to_nv12(const BgraImage& in, const Nv12Image& out, Nv12Path path = best_nv12_path());

}  // namespace torvex::platform::d3d11
