#pragma once
// Makes the encoder's input from a captured BGRA texture on the capture
// device: scales the content region to the output size with black bars
// (aspect kept) and, for the Media Foundation path, converts it to NV12
// BT.709 studio range. One per session and encoder path, on the capture
// thread; the processor is cached per content size and formats.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/video.h"
#include "platform/win32/error.h"

namespace torvex::adapters::recording::native_encoder {

/// A Windows error of a video call, or a text for a call that succeeded
/// without handing back its object.
struct PreEncodeError {
  std::optional<platform::win32::Error> windows;
  std::string text;

  std::string display() const;
};

class PreEncodeConverter {
 public:
  enum class Mode : std::uint8_t {
    Convert,    // Media Foundation: output in `output_format`
    ScaleOnly,  // NVENC: output in the captured texture's format
  };

  /// Sizes and frame rate below 1 count as 1.
  PreEncodeConverter(Mode mode, std::uint32_t output_format, std::uint32_t target_width,
                     std::uint32_t target_height, std::uint32_t frame_rate);

  /// The output texture (the same cached texture every call, overwritten),
  /// or nothing in scale-only mode when no scaling is needed.
  std::expected<std::shared_ptr<platform::d3d11::Texture2D>, PreEncodeError> convert(
      const std::shared_ptr<platform::d3d11::Texture2D>& texture, std::uint32_t content_width,
      std::uint32_t content_height, const std::shared_ptr<platform::d3d11::Device>& device,
      const std::shared_ptr<platform::d3d11::DeviceContext>& context);

  /// Processors built so far (a content-size change builds a new one).
  std::uint32_t processors_built() const { return processors_built_; }

 private:
  struct Key {
    std::uint32_t content_width = 0;
    std::uint32_t content_height = 0;
    std::uint32_t input_format = 0;
    std::uint32_t output_format = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Cached {
    Key key;
    std::shared_ptr<platform::d3d11::VideoDevice> video_device;
    std::shared_ptr<platform::d3d11::VideoContext> video_context;
    std::shared_ptr<platform::d3d11::VideoProcessorEnumerator> enumerator;
    std::shared_ptr<platform::d3d11::VideoProcessor> processor;
    std::shared_ptr<platform::d3d11::Texture2D> output;
    std::shared_ptr<platform::d3d11::VideoProcessorOutputView> output_view;
  };

  std::expected<Cached, PreEncodeError> build(
      const Key& key, const std::shared_ptr<platform::d3d11::Device>& device,
      const std::shared_ptr<platform::d3d11::DeviceContext>& context) const;

  Mode mode_;
  std::uint32_t output_format_;
  std::uint32_t target_width_;
  std::uint32_t target_height_;
  std::uint32_t frame_rate_;
  std::optional<Cached> cached_;
  std::uint32_t processors_built_ = 0;
};

}  // namespace torvex::adapters::recording::native_encoder
