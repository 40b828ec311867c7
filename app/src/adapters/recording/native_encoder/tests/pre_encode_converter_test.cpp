/*
 * Runs the pre-encode converter on simulated D3D11 textures and reads the resulting pixels back
 * from their storage. Convert mode is checked for colour values, black bars, cropping to the
 * content size and reuse of the video processor; ScaleOnly mode for keeping the captured format
 * and for doing nothing at equal sizes. The failure tests inject an error at one D3D11 call and
 * compare the text that convert() returns.
 */
#include "app/src/adapters/recording/native_encoder/pre_encode_converter.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/adapters/recording/native_encoder/tests/mf_fixture.h"

namespace torvex::adapters::recording::native_encoder {
namespace {

namespace d3d11 = platform::d3d11;
namespace simd3d = platform::sim::d3d11;
using Mode = PreEncodeConverter::Mode;

// Adds pixel access to the fixture: flat() and paint() make BGRA input, and yuv_at() reads NV12
// output.
class Converter : public testing::MfFixture {
 protected:
  std::shared_ptr<d3d11::Texture2D> flat(std::uint32_t width, std::uint32_t height,
                                         std::array<float, 4> rgba) {
    auto bgra = texture(width, height, d3d11::kFormatB8G8R8A8Unorm);
    auto view = device_->create_render_target_view(bgra);
    EXPECT_TRUE(view);
    EXPECT_TRUE(context_->clear_render_target_view(**view, rgba));
    return bgra;
  }

  // Paints columns [x0, x1) of rows [y0, y1) of a BGRA texture.
  static void paint(d3d11::Texture2D& t, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
                    std::uint32_t y1, std::array<std::uint8_t, 4> bgra) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) {
        // Rows are a pitch apart, which may be more than width * 4, so the offset is built from
        // the pitch.
        std::memcpy(t.storage().data() + std::size_t{y} * t.pitch() + std::size_t{x} * 4,
                    bgra.data(), 4);
      }
    }
  }

  // Returns Y, U and V at a pixel. NV12 stores a full luma plane and then a half-height plane of
  // interleaved U and V with the same pitch. In a 1080-row texture, pixel (961, 541) has its
  // chroma in row 1080 + 270, at bytes 960 and 961, shared with the other three pixels of its 2x2
  // block.
  static std::array<int, 3> yuv_at(const d3d11::Texture2D& nv12, std::uint32_t x, std::uint32_t y) {
    const auto* base = nv12.storage().data();
    const std::size_t pitch = nv12.pitch();
    const std::size_t chroma =
        std::size_t{nv12.desc().height} * pitch + (y / 2) * pitch + (x & ~1u);
    return {base[y * pitch + x], base[chroma], base[chroma + 1]};
  }
};

TEST_F(Converter, FlatColoursBecomeStudioRangeBt709) {
  struct Case {
    const char* name;
    std::array<float, 4> rgba;
    std::array<int, 3> yuv;
  };
  // Luma is 16 + 219 times the BT.709 weight: red 0.2126 gives 62.6, so 63, and green 0.7152 gives
  // 172.6, so 173. Chroma spans 16 to 240 around 128, which is why pure red has V = 240 and pure
  // blue U = 240.
  const std::vector<Case> cases = {
      {"white", {1, 1, 1, 1}, {235, 128, 128}}, {"black", {0, 0, 0, 1}, {16, 128, 128}},
      {"red", {1, 0, 0, 1}, {63, 102, 240}},    {"green", {0, 1, 0, 1}, {173, 42, 26}},
      {"blue", {0, 0, 1, 1}, {32, 240, 118}},
  };
  PreEncodeConverter converter(Mode::Convert, d3d11::kFormatNv12, 1920, 1080, 60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = converter.convert(flat(1920, 1080, c.rgba), 1920, 1080, device_, context_);
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_TRUE(*out);
    EXPECT_EQ((*out)->desc().format, d3d11::kFormatNv12);
    for (auto [x, y] : {std::pair{0u, 0u}, std::pair{960u, 540u}, std::pair{1918u, 1078u}}) {
      auto yuv = yuv_at(**out, x, y);
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(yuv[i], c.yuv[i], 1) << "component " << i << " at " << x << "," << y;
      }
    }
  }
  // Five frames of one size share a single processor.
  EXPECT_EQ(converter.processors_built(), 1u);
}

TEST_F(Converter, WiderAspectGetsBlackBarsLeftAndRightReadBackByPython) {
  // 1920x1200 scaled by 0.6 is 1152x720, which leaves (1280 - 1152) / 2 = 64 black columns on each
  // side, and the picture fills columns 64 to 1215. The script checks picture luma from 66 to 1213
  // only, leaving two columns at each edge where scaling may blend.
  PreEncodeConverter converter(Mode::Convert, d3d11::kFormatNv12, 1280, 720, 60);
  auto out = converter.convert(flat(1920, 1200, {1, 1, 1, 1}), 1920, 1200, device_, context_);
  ASSERT_TRUE(out) << out.error().display();
  const auto& nv12 = **out;
  const auto file = path("frame.nv12");
  {
    // The inner block closes the stream, so the data is on disk before Python opens it.
    std::ofstream dump(file, std::ios::binary);
    // The rows cover both planes, and writing 1280 bytes of each leaves out pitch padding: 1280 *
    // 720 * 3 / 2 = 1,382,400 bytes.
    for (std::uint32_t row = 0; row < nv12.rows(); ++row) {
      dump.write(
          reinterpret_cast<const char*>(nv12.storage().data() + std::size_t{row} * nv12.pitch()),
          1280);
    }
  }
  const auto script = path("check.py");
  std::ofstream(script) << R"(import sys
w, h = 1280, 720
data = open(sys.argv[1], 'rb').read()
assert len(data) == w * h * 3 // 2, len(data)
bars = list(range(0, 64)) + list(range(1216, 1280))
for row in range(h):
    line = data[row * w:(row + 1) * w]
    assert all(line[x] == 16 for x in bars), ('luma bar', row)
    assert all(abs(line[x] - 235) <= 1 for x in range(66, 1214)), ('luma picture', row)
for row in range(h // 2):
    line = data[w * h + row * w:w * h + (row + 1) * w]
    assert all(line[x] == 128 for x in bars), ('chroma bar', row)
print('ok')
)";
  // Standard error is merged in so that a failed Python assertion shows up in the test's message.
  EXPECT_EQ(run(fmt::format("python3 '{}' '{}' 2>&1", script.string(), file.string())), "ok\n");
}

TEST_F(Converter, ScaleOnlyAtEqualSizesReturnsNothingWithoutAVideoCall) {
  PreEncodeConverter converter(Mode::ScaleOnly, d3d11::kFormatNv12, 1920, 1080, 60);
  auto out = converter.convert(flat(1920, 1080, {1, 0, 0, 1}), 1920, 1080, device_, context_);
  ASSERT_TRUE(out);
  // Success holding null means that no new texture was made, which differs from an error.
  EXPECT_EQ(*out, nullptr);
  EXPECT_EQ(simd3d::video_calls(), 0u);
}

TEST_F(Converter, ScaleOnlyKeepsTheCapturedFormat) {
  // The NV12 argument has no effect on the output in this mode, which stays BGRA.
  PreEncodeConverter converter(Mode::ScaleOnly, d3d11::kFormatNv12, 1280, 720, 60);
  auto out = converter.convert(flat(1920, 1080, {0, 0, 1, 1}), 1920, 1080, device_, context_);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(*out);
  EXPECT_EQ((*out)->desc().format, d3d11::kFormatB8G8R8A8Unorm);
  EXPECT_EQ((*out)->desc().width, 1280u);
  const std::uint8_t* pixel = (*out)->storage().data() + 360 * (*out)->pitch() + 640 * 4;
  EXPECT_EQ(pixel[0], 255);  // blue
  EXPECT_EQ(pixel[2], 0);
}

TEST_F(Converter, PaddingOutsideTheContentNeverReachesTheOutput) {
  // A 640x480 pool texture whose top-left 320x240 holds the picture (red);
  // the rest is bright green that must not leak in, even at the edges.
  auto pool = texture(640, 480, d3d11::kFormatB8G8R8A8Unorm);
  paint(*pool, 0, 640, 0, 480, {0, 255, 0, 255});
  // Content of 320x240 is doubled to 640x480, so a filter that read past the content edge would
  // mix in column 320, which is green. Green would pull luma from 63 towards 173 and V from 240
  // towards 26.
  paint(*pool, 0, 320, 0, 240, {0, 0, 255, 255});
  PreEncodeConverter converter(Mode::Convert, d3d11::kFormatNv12, 640, 480, 30);
  auto out = converter.convert(pool, 320, 240, device_, context_);
  ASSERT_TRUE(out) << out.error().display();
  for (std::uint32_t y = 0; y < 480; y += 7) {
    for (std::uint32_t x = 0; x < 640; x += 5) {
      auto yuv = yuv_at(**out, x, y);
      ASSERT_NEAR(yuv[0], 63, 1) << x << "," << y;
      ASSERT_NEAR(yuv[2], 240, 1) << x << "," << y;
    }
  }
}

TEST_F(Converter, AContentSizeChangeRebuildsTheProcessorOnce) {
  PreEncodeConverter converter(Mode::Convert, d3d11::kFormatNv12, 1280, 720, 60);
  auto frame = flat(1920, 1080, {0, 0, 0, 1});
  // The texture stays the same and only the content size changes: the first call builds a
  // processor, the second reuses it, 1600x900 builds another, and the fourth reuses that.
  for (auto [w, h] : {std::pair{1920u, 1080u}, std::pair{1920u, 1080u}, std::pair{1600u, 900u},
                      std::pair{1600u, 900u}}) {
    auto out = converter.convert(frame, w, h, device_, context_);
    ASSERT_TRUE(out) << out.error().display();
  }
  EXPECT_EQ(converter.processors_built(), 2u);
}

TEST_F(Converter, FailuresNameWhatWasMissing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unsupported conversion", [] { simd3d::set_conversion_unsupported(true); },
       "Video processor does not support the required SDR color conversion"},
      {"null output view", [] { simd3d::fail_at(simd3d::Point::CreateVideoOutputView, 0); },
       "D3D11 video processor output view creation returned null"},
      {"null input view", [] { simd3d::fail_at(simd3d::Point::CreateVideoInputView, 0); },
       "D3D11 video processor input view creation returned null"},
      {"failed blit",
       [] { simd3d::fail_at(simd3d::Point::VideoProcessorBlt, platform::win32::kEFail); },
       "Unspecified error (0x80004005)"},
      {"no video device",
       [] { simd3d::fail_at(simd3d::Point::QueryVideoDevice, platform::win32::kENoInterface); },
       "No such interface supported (0x80004002)"},
  };
  // Code 0 makes a call succeed without an object, which must be reported as a null result and not
  // as a Windows error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = flat(640, 360, {1, 1, 1, 1});
    // Clears the failure left by the previous case before the next one is arranged, since
    // otherwise both would be active.
    simd3d::reset();
    c.arrange();
    PreEncodeConverter converter(Mode::Convert, d3d11::kFormatNv12, 320, 180, 30);
    auto out = converter.convert(frame, 640, 360, device_, context_);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), c.text);
  }
}

TEST_F(Converter, ANullOutputTextureIsReported) {
  // The input frame is made before the failure is armed, because flat() creates a texture too and
  // would hit it first.
  auto frame = flat(640, 360, {1, 1, 1, 1});
  simd3d::fail_at(simd3d::Point::CreateTexture, 0);
  PreEncodeConverter converter(Mode::Convert, d3d11::kFormatNv12, 320, 180, 30);
  auto out = converter.convert(frame, 640, 360, device_, context_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "D3D11 output texture creation returned null");
}

}  // namespace
}  // namespace torvex::adapters::recording::native_encoder
