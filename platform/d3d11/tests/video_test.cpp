/*
 * Exercises the simulated video processor through its public calls, from device creation to pixels
 * in the target texture. The fixture builds a device, a context and their video interfaces for
 * each test. One test asks which format conversions are accepted, and the other sets rectangles
 * and a background on a processor, runs a blt and reads the result straight from texture storage.
 */
#include "platform/d3d11/video.h"

#include <gtest/gtest.h>

#include "platform/d3d11/sim.h"
#include "platform/dxgi/sim.h"
#include "platform/sim/sim.h"

namespace torvex::platform::d3d11 {
namespace {

class VideoProcessing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The adapter list has to exist before an adapter is constructed with index 0.
    sim::dxgi::set_adapters({sim::dxgi::make_adapter(0x10DE, 1)});
    auto created =
        create_device(std::make_shared<dxgi::Adapter>(0), DriverType::Unknown, 0, {}, kSdkVersion);
    ASSERT_TRUE(created);
    device_ = created->device;
    context_ = created->context;
    // value() throws if the query returned an error, which fails the test during setup.
    video_ = query_video_device(device_).value();
    video_context_ = query_video_context(context_).value();
  }
  std::shared_ptr<Texture2D> make(std::uint32_t w, std::uint32_t h, std::uint32_t format) {
    Texture2DDesc desc;
    desc.width = w;
    desc.height = h;
    desc.format = format;
    // The bind flag is needed for output views, which are refused on textures without it. Input
    // views accept such textures too, so one helper serves both.
    desc.bind_flags = kBindRenderTarget;
    return device_->create_texture2d(desc).value();
  }
  // Members are destroyed in reverse order, so being declared first makes this one outlive the
  // device, context and video objects below.
  sim::ScopedReset reset_{sim::dxgi::reset, sim::d3d11::reset};
  std::shared_ptr<Device> device_;
  std::shared_ptr<DeviceContext> context_;
  std::shared_ptr<VideoDevice> video_;
  std::shared_ptr<VideoContext> video_context_;
};

TEST_F(VideoProcessing, ConversionSupportAndItsScriptedRefusal) {
  VideoProcessorContentDesc desc{FrameFormat::Progressive, {60, 1}, 64, 64, {60, 1}, 32, 32,
                                 VideoUsage::OptimalSpeed};
  auto enumerator = video_->create_video_processor_enumerator(desc).value();
  EXPECT_TRUE(
      enumerator->check_video_processor_format_conversion(kFormatB8G8R8A8Unorm, 0, kFormatNv12, 8)
          .value());
  // Same formats, but output space 0 instead of 8: NV12 is accepted only with the studio-range
  // YCbCr space.
  EXPECT_FALSE(
      enumerator->check_video_processor_format_conversion(kFormatB8G8R8A8Unorm, 0, kFormatNv12, 0)
          .value());
  // The enumerator already exists, which shows that the switch is read at each check and not when
  // the enumerator is created.
  sim::d3d11::set_conversion_unsupported(true);
  EXPECT_FALSE(
      enumerator->check_video_processor_format_conversion(kFormatB8G8R8A8Unorm, 0, kFormatNv12, 8)
          .value());
}

TEST_F(VideoProcessing, BltScalesTheSourceRectIntoTheDestinationOverTheBackground) {
  auto source = make(8, 8, kFormatB8G8R8A8Unorm);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      std::uint8_t* p = source->storage().data() + y * source->pitch() + x * 4;
      // Only the top-left 4x4 is picture (white); the rest must stay out.
      const std::uint8_t v = (x < 4 && y < 4) ? 255 : 7;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  auto target = make(16, 8, kFormatB8G8R8A8Unorm);
  VideoProcessorContentDesc desc{FrameFormat::Progressive, {30, 1}, 4, 4, {30, 1}, 16, 8,
                                 VideoUsage::OptimalSpeed};
  auto enumerator = video_->create_video_processor_enumerator(desc).value();
  auto processor = video_->create_video_processor(*enumerator, 0).value();
  auto output = video_->create_video_processor_output_view(target, *enumerator, 0).value();
  auto input = video_->create_video_processor_input_view(source, *enumerator, 0, 0).value();
  video_context_->set_stream_source_rect(*processor, 0, true, {0, 0, 4, 4});
  // The 4x4 source becomes 8x8 at columns 4 to 11. Right and bottom edges are exclusive, so
  // columns 0 to 3 and 12 to 15 are left for the background.
  video_context_->set_stream_dest_rect(*processor, 0, true, {4, 0, 12, 8});
  video_context_->set_output_target_rect(*processor, true, {0, 0, 16, 8});
  video_context_->set_output_background_color(*processor, false, {0, 0, 1, 1});
  VideoProcessorStream stream{true, 0, 0, input};
  // The target is BGRA, so this runs the libswscale branch and not the NV12 converter.
  ASSERT_TRUE(video_context_->video_processor_blt(*processor, *output, 0, {&stream, 1}));
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const std::uint8_t* p = target->storage().data() + y * target->pitch() + x * 4;
      if (x >= 4 && x < 12) {
        // An exact 255 also shows that no pixel of value 7 from outside the source rectangle was
        // blended in at the edges.
        EXPECT_EQ(p[1], 255) << x << "," << y;
      } else {
        EXPECT_EQ(p[0], 255) << x << "," << y;  // blue background
        EXPECT_EQ(p[1], 0) << x << "," << y;
      }
    }
  }
  // A destination outside the output is refused.
  video_context_->set_stream_dest_rect(*processor, 0, true, {4, 0, 20, 8});
  EXPECT_FALSE(video_context_->video_processor_blt(*processor, *output, 0, {&stream, 1}));
}

}  // namespace
}  // namespace torvex::platform::d3d11
