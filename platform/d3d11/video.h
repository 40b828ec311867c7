#pragma once
// The Direct3D 11 video processor of the stand-in: scales a source rectangle
// of a BGRA texture into a destination rectangle of an NV12 or BGRA output
// over a background colour, converting full-range RGB to BT.709 studio-range
// NV12 when the colour spaces ask for it. Backed by libswscale. Capture
// thread only, like the immediate context it runs on.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "platform/d3d11/d3d11.h"

namespace torvex::platform::d3d11 {

inline constexpr std::uint32_t kColorSpaceRgbFullG22P709 = 0;
inline constexpr std::uint32_t kColorSpaceYcbcrStudioG22LeftP709 = 8;

enum class FrameFormat : std::uint32_t { Progressive = 0 };
enum class VideoUsage : std::uint32_t { PlaybackNormal = 0, OptimalSpeed = 1, OptimalQuality = 2 };

struct Rational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
};

/// D3D11_VIDEO_PROCESSOR_CONTENT_DESC.
struct VideoProcessorContentDesc {
  FrameFormat input_frame_format = FrameFormat::Progressive;
  Rational input_frame_rate;
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  Rational output_frame_rate;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  VideoUsage usage = VideoUsage::PlaybackNormal;
};

struct VideoRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

/// ID3D11VideoProcessorEnumerator with its Enumerator1 face.
class VideoProcessorEnumerator : public win32::LiveObject {
 public:
  explicit VideoProcessorEnumerator(const VideoProcessorContentDesc& desc) : desc_(desc) {}
  const VideoProcessorContentDesc& desc() const { return desc_; }
  /// ID3D11VideoProcessorEnumerator1 (a failure point).
  std::expected<VideoProcessorEnumerator*, Error> query_enumerator1();
  /// Whether the conversion is supported (scripted "not supported").
  std::expected<bool, Error> check_video_processor_format_conversion(std::uint32_t input_format,
                                                                     std::uint32_t input_space,
                                                                     std::uint32_t output_format,
                                                                     std::uint32_t output_space);

 private:
  VideoProcessorContentDesc desc_;
};

class VideoProcessor : public win32::LiveObject {
 public:
  ~VideoProcessor();
  struct State;
  State& state() { return *state_; }

  VideoProcessor();

 private:
  std::unique_ptr<State> state_;
};

class VideoProcessorInputView : public win32::LiveObject {
 public:
  explicit VideoProcessorInputView(std::shared_ptr<Texture2D> texture)
      : texture_(std::move(texture)) {}
  const std::shared_ptr<Texture2D>& texture() const { return texture_; }

 private:
  std::shared_ptr<Texture2D> texture_;
};

class VideoProcessorOutputView : public win32::LiveObject {
 public:
  explicit VideoProcessorOutputView(std::shared_ptr<Texture2D> texture)
      : texture_(std::move(texture)) {}
  const std::shared_ptr<Texture2D>& texture() const { return texture_; }

 private:
  std::shared_ptr<Texture2D> texture_;
};

/// ID3D11VideoDevice of a device.
class VideoDevice : public win32::LiveObject {
 public:
  explicit VideoDevice(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  std::expected<std::shared_ptr<VideoProcessorEnumerator>, Error> create_video_processor_enumerator(
      const VideoProcessorContentDesc& desc);
  std::expected<std::shared_ptr<VideoProcessor>, Error> create_video_processor(
      const VideoProcessorEnumerator& enumerator, std::uint32_t rate_conversion_index);
  /// Mip slice 0 of a render-target texture of this device.
  std::expected<std::shared_ptr<VideoProcessorOutputView>, Error>
  create_video_processor_output_view(const std::shared_ptr<Texture2D>& texture,
                                     const VideoProcessorEnumerator& enumerator,
                                     std::uint32_t mip_slice);
  /// Mip slice 0, array slice 0, no FourCC.
  std::expected<std::shared_ptr<VideoProcessorInputView>, Error> create_video_processor_input_view(
      const std::shared_ptr<Texture2D>& texture, const VideoProcessorEnumerator& enumerator,
      std::uint32_t mip_slice, std::uint32_t array_slice);

 private:
  std::shared_ptr<Device> device_;
};

struct VideoProcessorStream {
  bool enable = false;
  std::uint32_t output_index = 0;
  std::uint32_t input_frame_or_field = 0;
  std::shared_ptr<VideoProcessorInputView> input_surface;
};

/// ID3D11VideoContext and its VideoContext1 face.
class VideoContext : public win32::LiveObject {
 public:
  explicit VideoContext(std::shared_ptr<DeviceContext> context) : context_(std::move(context)) {}
  std::expected<VideoContext*, Error> query_video_context1();

  void set_stream_color_space1(VideoProcessor& processor, std::uint32_t stream,
                               std::uint32_t space);
  void set_output_color_space1(VideoProcessor& processor, std::uint32_t space);
  void set_stream_source_rect(VideoProcessor& processor, std::uint32_t stream, bool enable,
                              const VideoRect& rect);
  void set_stream_dest_rect(VideoProcessor& processor, std::uint32_t stream, bool enable,
                            const VideoRect& rect);
  void set_output_target_rect(VideoProcessor& processor, bool enable, const VideoRect& rect);
  /// RGBA in 0..1 (not YCbCr).
  void set_output_background_color(VideoProcessor& processor, bool ycbcr,
                                   const std::array<float, 4>& color);
  void set_stream_frame_format(VideoProcessor& processor, std::uint32_t stream, FrameFormat format);
  void set_stream_auto_processing_mode(VideoProcessor& processor, std::uint32_t stream, bool on);

  /// Draws the enabled stream onto the output view.
  std::expected<void, Error> video_processor_blt(VideoProcessor& processor,
                                                 VideoProcessorOutputView& output,
                                                 std::uint32_t output_frame,
                                                 std::span<const VideoProcessorStream> streams);

 private:
  std::shared_ptr<DeviceContext> context_;
};

/// ID3D11Device -> ID3D11VideoDevice.
std::expected<std::shared_ptr<VideoDevice>, Error> query_video_device(
    const std::shared_ptr<Device>& device);
/// ID3D11DeviceContext -> ID3D11VideoContext.
std::expected<std::shared_ptr<VideoContext>, Error> query_video_context(
    const std::shared_ptr<DeviceContext>& context);

}  // namespace torvex::platform::d3d11
