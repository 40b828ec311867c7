/*
 * Tests a BGRA to NV12 converter by comparison and by formula. Seeded random frames go through
 * convert() on the scalar path and on each vector path the CPU supports, and whole output buffers
 * are compared, padding included. Flat and two-tone frames check the scalar path against BT.709
 * arithmetic, which makes it the reference the vector paths must equal. Spare bytes after each row
 * expose stray reads and writes.
 */
#include "platform/d3d11/nv12_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace torvex::platform::d3d11 {
namespace {

constexpr std::uint8_t kUntouched = 0xA5;
constexpr std::size_t kPad = 13;  // bytes past each row, in and out

struct Frame {
  int width, height;
  std::size_t pitch;
  std::vector<std::uint8_t> bytes;
  BgraImage image() const { return {bytes.data(), pitch, width, height}; }
};

Frame random_frame(int width, int height, std::uint32_t seed) {
  // The pad is odd, so the pitch is odd too and successive rows start at different alignments. A
  // width of 1 gives a pitch of 17.
  Frame f{width, height, static_cast<std::size_t>(width) * 4 + kPad, {}};
  f.bytes.resize(f.pitch * static_cast<std::size_t>(height));
  std::mt19937_64 rng(seed);
  // Each draw fills eight bytes, row padding included. The min trims the last copy: a 1x1 frame
  // has 17 bytes, copied as 8, 8 and 1.
  for (std::size_t at = 0; at < f.bytes.size(); at += 8) {
    const std::uint64_t v = rng();
    std::memcpy(f.bytes.data() + at, &v, std::min<std::size_t>(8, f.bytes.size() - at));
  }
  return f;
}

struct Output {
  std::size_t pitch;
  std::vector<std::uint8_t> y, uv;
};

Output convert(const BgraImage& in, int width, int height, Nv12Path path) {
  // The extra byte makes room for the last chroma pair of an odd width: 5 pixels need three pairs,
  // which is 6 bytes.
  Output o{static_cast<std::size_t>(width) + 1 + kPad, {}, {}};
  o.y.assign(o.pitch * static_cast<std::size_t>(height), kUntouched);
  // Chroma rows round up, so 5 luma rows get 3 chroma rows.
  o.uv.assign(o.pitch * static_cast<std::size_t>((height + 1) / 2), kUntouched);
  bgra_to_nv12(in, {o.y.data(), o.uv.data(), o.pitch, width, height}, path);
  return o;
}

std::vector<Nv12Path> vector_paths() {
  std::vector<Nv12Path> paths;
  if (__builtin_cpu_supports("sse4.1")) paths.push_back(Nv12Path::Sse41);
  if (__builtin_cpu_supports("avx2")) paths.push_back(Nv12Path::Avx2);
  return paths;
}

// Every vector path gives the scalar path's bytes, writes nothing past the
// picture, and reads nothing past the source's rows (their padding is noise).
TEST(Nv12Convert, VectorPathsMatchTheScalarPathByteForByte) {
  struct Size {
    int in_w, in_h, out_w, out_h;
  };
  const Size sizes[] = {
      {1, 1, 1, 1},
      {1, 1, 2, 2},
      {2, 2, 1, 1},
      {3, 5, 3, 5},
      {17, 9, 17, 9},
      {31, 7, 31, 8},
      {33, 7, 20, 4},
      {7, 3, 64, 32},
      {1920, 1080, 1920, 1080},
      {1920, 1200, 1152, 720},
      {1281, 721, 641, 361},
      {3840, 2160, 3840, 2160},
  };
  // With an empty list the loop over vector paths would pass without comparing anything.
  ASSERT_FALSE(vector_paths().empty()) << "an x86-64 machine without SSE4.1";
  std::uint32_t seed = 1;
  for (const Size& s : sizes) {
    SCOPED_TRACE(testing::Message()
                 << s.in_w << "x" << s.in_h << " -> " << s.out_w << "x" << s.out_h);
    const Frame in = random_frame(s.in_w, s.in_h, seed++);
    const Output want = convert(in.image(), s.out_w, s.out_h, Nv12Path::Scalar);
    for (std::size_t row = 0; row < want.y.size() / want.pitch; ++row) {
      // Starts right after the last luma pixel, so a scalar write even one byte too far is caught.
      for (std::size_t x = static_cast<std::size_t>(s.out_w); x < want.pitch; ++x) {
        ASSERT_EQ(want.y[row * want.pitch + x], kUntouched) << "luma row " << row;
      }
    }
    for (Nv12Path path : vector_paths()) {
      SCOPED_TRACE(path == Nv12Path::Avx2 ? "AVX2" : "SSE4.1");
      const Output got = convert(in.image(), s.out_w, s.out_h, path);
      // The vectors hold padding as well as picture, so a vector path that writes past a row also
      // fails here.
      EXPECT_TRUE(got.y == want.y) << "luma differs";
      EXPECT_TRUE(got.uv == want.uv) << "chroma differs";
    }
    Frame noisy = in;
    for (int row = 0; row < in.height; ++row) {
      for (std::size_t b = static_cast<std::size_t>(in.width) * 4; b < in.pitch; ++b) {
        // XOR with 0xFF changes every padding byte for certain, while the picture bytes stay
        // equal. The output may therefore differ only if padding was read.
        noisy.bytes[static_cast<std::size_t>(row) * in.pitch + b] ^= 0xFF;
      }
    }
    const Output again = convert(noisy.image(), s.out_w, s.out_h, best_nv12_path());
    EXPECT_TRUE(again.y == want.y && again.uv == want.uv) << "read past the source rows";
  }
}

// The formula itself, against BT.709 in floating point, for flat colours.
TEST(Nv12Convert, FlatColoursAreStudioRangeBt709) {
  const std::uint8_t colours[][3] = {{0, 0, 0},   {255, 255, 255}, {255, 0, 0}, {0, 255, 0},
                                     {0, 0, 255}, {128, 64, 200},  {1, 254, 3}};
  for (const auto& c : colours) {
    const double r = c[0], g = c[1], b = c[2];
    // White gives 16 + 219 = 235 and black gives 16; both have neutral chroma of 128. Pure blue
    // reaches u = 128 + 112 = 240.
    const double y = 16 + 219 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
    const double u = 128 + 224 * (-0.1146 * r - 0.3854 * g + 0.5 * b) / 255;
    const double v = 128 + 224 * (0.5 * r - 0.4542 * g - 0.0458 * b) / 255;
    Frame in{6, 4, 24, std::vector<std::uint8_t>(96)};
    for (std::size_t p = 0; p < 24; ++p) {
      // Pixels are stored blue, green, red, alpha, while the colour table is red, green, blue.
      in.bytes[p * 4] = c[2];
      in.bytes[p * 4 + 1] = c[1];
      in.bytes[p * 4 + 2] = c[0];
      in.bytes[p * 4 + 3] = 255;
    }
    // Equal size and a scaled one: blending equal pixels keeps the colour.
    for (auto [w, h] : {std::pair{6, 4}, std::pair{4, 2}}) {
      const Output o = convert(in.image(), w, h, Nv12Path::Scalar);
      // Rounding to the nearest byte is off by at most 0.5; the extra 0.01 absorbs differences in
      // the coefficients' precision.
      EXPECT_NEAR(o.y[0], y, 0.51) << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
      EXPECT_NEAR(o.uv[0], u, 0.51) << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
      EXPECT_NEAR(o.uv[1], v, 0.51) << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
    }
  }
}

// Scaling lands on pixel centres: halving a two-tone frame keeps each half's
// colour, and an exact 2:1 reduction blends pairs evenly.
TEST(Nv12Convert, ScalingBlendsNeighboursAtPixelCentres) {
  Frame in{4, 2, 16, std::vector<std::uint8_t>(32)};
  const std::uint8_t grey[] = {0, 0, 100, 100};  // columns 0,1 black, 2,3 grey 100
  for (int row = 0; row < 2; ++row) {
    for (int x = 0; x < 4; ++x) {
      for (int c = 0; c < 3; ++c) in.bytes[row * 16 + x * 4 + c] = grey[x];
    }
  }
  const Output o = convert(in.image(), 2, 1, Nv12Path::Scalar);
  // Centres 0.5 and 2.5: the mean of columns 0,1 and of 2,3.
  EXPECT_EQ(o.y[0], 16);
  // The expected value is about 101.9, so only 102 passes. Sampling one column too far left would
  // blend black with grey and give about 59.
  EXPECT_NEAR(o.y[1], 16 + 219 * 100 / 255.0, 0.51);
}

}  // namespace
}  // namespace torvex::platform::d3d11
