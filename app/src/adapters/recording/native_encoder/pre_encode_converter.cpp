/*
 * Scales a captured texture to a fixed target size through the D3D11 video processor and, in
 * convert mode, changes its pixel format. Each conversion derives a key from the content size and
 * both formats; while the key stays the same, the cached processor, output texture and output view
 * are reused, and only the input view and the blit are new. A changed key assembles a full
 * replacement before the old set is dropped. The key does not cover the device and context, so one
 * converter must stay with one pair.
 */
#include "app/src/adapters/recording/native_encoder/pre_encode_converter.h"

#include <algorithm>
#include <array>

#include "app/src/adapters/recording/fit_even_rect.h"
#include "app/src/adapters/recording/native_encoder/mf_error.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::native_encoder {

namespace d3d11 = platform::d3d11;

namespace {

constexpr std::string_view kLogTarget = "torvex::native_encoder::pre_encode";

PreEncodeError converter_windows(const platform::win32::Error& error) { return {error, {}}; }
PreEncodeError text(std::string message) { return {std::nullopt, std::move(message)}; }

std::int32_t side(std::uint32_t value) { return static_cast<std::int32_t>(value); }

}  // namespace

std::string PreEncodeError::display() const { return windows ? windows->text() : text; }

// The lower bound of 1 keeps zero sizes and a zero rate out of the processor description and the
// output texture.
PreEncodeConverter::PreEncodeConverter(Mode mode, std::uint32_t output_format,
                                       std::uint32_t target_width, std::uint32_t target_height,
                                       std::uint32_t frame_rate)
    : mode_(mode),
      output_format_(output_format),
      target_width_(std::max<std::uint32_t>(target_width, 1)),
      target_height_(std::max<std::uint32_t>(target_height, 1)),
      frame_rate_(std::max<std::uint32_t>(frame_rate, 1)) {}

// Everything goes into a local value that the caller stores only on success, so an early return
// just releases what was made so far and leaves the converter unchanged.
std::expected<PreEncodeConverter::Cached, PreEncodeError> PreEncodeConverter::build(
    const Key& key, const std::shared_ptr<d3d11::Device>& device,
    const std::shared_ptr<d3d11::DeviceContext>& context) const {
  Cached made;
  made.key = key;
  auto video_device = d3d11::query_video_device(device);
  // A call that succeeds with a null object becomes a Windows error with code 0; the context,
  // enumerator and processor below follow the same pattern. The output texture and its view get a
  // text instead.
  if (!video_device || !*video_device) {
    return std::unexpected(
        converter_windows(video_device ? platform::win32::Error{0} : video_device.error()));
  }
  made.video_device = *video_device;
  auto video_context = d3d11::query_video_context(context);
  if (!video_context || !*video_context) {
    return std::unexpected(
        converter_windows(video_context ? platform::win32::Error{0} : video_context.error()));
  }
  made.video_context = *video_context;

  d3d11::VideoProcessorContentDesc content;
  content.input_frame_format = d3d11::FrameFormat::Progressive;
  content.input_frame_rate = {frame_rate_, 1};
  content.input_width = key.content_width;
  content.input_height = key.content_height;
  content.output_frame_rate = {frame_rate_, 1};
  content.output_width = target_width_;
  content.output_height = target_height_;
  content.usage = d3d11::VideoUsage::OptimalSpeed;
  auto enumerator = made.video_device->create_video_processor_enumerator(content);
  if (!enumerator || !*enumerator) {
    return std::unexpected(
        converter_windows(enumerator ? platform::win32::Error{0} : enumerator.error()));
  }
  made.enumerator = *enumerator;
  auto processor = made.video_device->create_video_processor(*made.enumerator, 0);
  if (!processor || !*processor) {
    return std::unexpected(
        converter_windows(processor ? platform::win32::Error{0} : processor.error()));
  }
  made.processor = *processor;

  d3d11::Texture2DDesc desc;
  desc.width = target_width_;
  desc.height = target_height_;
  desc.format = key.output_format;
  desc.usage = d3d11::kUsageDefault;
  // The video processor writes through an output view, and that view needs a texture with the
  // render-target binding.
  desc.bind_flags = d3d11::kBindRenderTarget;
  auto output = device->create_texture2d(desc);
  if (!output) {
    return std::unexpected(converter_windows(output.error()));
  }
  if (!*output) {
    return std::unexpected(text("D3D11 output texture creation returned null"));
  }
  made.output = *output;
  auto view =
      made.video_device->create_video_processor_output_view(made.output, *made.enumerator, 0);
  if (!view) {
    return std::unexpected(converter_windows(view.error()));
  }
  if (!*view) {
    return std::unexpected(text("D3D11 video processor output view creation returned null"));
  }
  made.output_view = *view;

  auto context1 = made.video_context->query_video_context1();
  if (!context1) {
    return std::unexpected(converter_windows(context1.error()));
  }
  auto enumerator1 = made.enumerator->query_enumerator1();
  if (!enumerator1) {
    return std::unexpected(converter_windows(enumerator1.error()));
  }
  const bool nv12 = key.output_format == d3d11::kFormatNv12;
  const std::uint32_t input_space = d3d11::kColorSpaceRgbFullG22P709;
  const std::uint32_t output_space =
      nv12 ? d3d11::kColorSpaceYcbcrStudioG22LeftP709 : d3d11::kColorSpaceRgbFullG22P709;
  // The exact pair of formats and colour spaces is queried before it is set, so an unsupported
  // conversion ends here as a clear error and no processor is cached for it.
  auto supported = (*enumerator1)
                       ->check_video_processor_format_conversion(key.input_format, input_space,
                                                                 key.output_format, output_space);
  if (!supported) {
    return std::unexpected(converter_windows(supported.error()));
  }
  if (!*supported) {
    return std::unexpected(
        text("Video processor does not support the required SDR color conversion"));
  }
  auto& processor_ref = *made.processor;
  auto* video = *context1;
  video->set_stream_color_space1(processor_ref, 0, input_space);
  video->set_output_color_space1(processor_ref, output_space);
  // The texture may be larger than the content, so reading is limited to the content region at its
  // top left.
  video->set_stream_source_rect(processor_ref, 0, true,
                                {0, 0, side(key.content_width), side(key.content_height)});
  const OutputRect fit =
      fit_even_rect(key.content_width, key.content_height, target_width_, target_height_);
  video->set_stream_dest_rect(processor_ref, 0, true,
                              {side(fit.left), side(fit.top), side(fit.right), side(fit.bottom)});
  // The target covers the whole output while the picture may fill only part of it. The rest is
  // painted in the background colour set next, opaque black given as RGB, which is what the false
  // stands for.
  video->set_output_target_rect(processor_ref, true,
                                {0, 0, side(target_width_), side(target_height_)});
  video->set_output_background_color(processor_ref, false, {0.0f, 0.0f, 0.0f, 1.0f});
  video->set_stream_frame_format(processor_ref, 0, d3d11::FrameFormat::Progressive);
  // Automatic processing could let the driver apply its own picture enhancements and so alter the
  // captured image.
  video->set_stream_auto_processing_mode(processor_ref, 0, false);

  log::emit(
      log::Level::Debug, kLogTarget,
      "initialized D3D11 video-processor scaler/converter for pre-encode submit",
      {log::display("input_width", key.content_width),
       log::display("input_height", key.content_height),
       log::display("output_width", target_width_), log::display("output_height", target_height_),
       log::display("input_format", dxgi_format_text(key.input_format)),
       log::display("output_format", dxgi_format_text(key.output_format))});
  return made;
}

std::expected<std::shared_ptr<d3d11::Texture2D>, PreEncodeError> PreEncodeConverter::convert(
    const std::shared_ptr<d3d11::Texture2D>& texture, std::uint32_t content_width,
    std::uint32_t content_height, const std::shared_ptr<d3d11::Device>& device,
    const std::shared_ptr<d3d11::DeviceContext>& context) {
  const auto& desc = texture->desc();
  const std::uint32_t output_format = mode_ == Mode::Convert ? output_format_ : desc.format;
  // Null tells the caller that the captured texture already fits. Content and texture must both
  // match: with a 1920 x 1080 target, content of that size inside a 2048 x 1080 texture still has
  // to be cropped.
  if (mode_ == Mode::ScaleOnly && content_width == target_width_ &&
      content_height == target_height_ && desc.width == target_width_ &&
      desc.height == target_height_) {
    return nullptr;
  }
  const Key key{std::max<std::uint32_t>(content_width, 1),
                std::max<std::uint32_t>(content_height, 1), desc.format, output_format};
  if (!cached_ || cached_->key != key) {
    // A failed build leaves the previous processor in place.
    auto built = build(key, device, context);
    if (!built) {
      return std::unexpected(built.error());
    }
    // This also lets go of the old output texture; one handed out earlier lives on only while its
    // receiver holds the shared pointer.
    cached_ = std::move(*built);
    ++processors_built_;
  }
  // The input view is bound to the given texture, which can differ from frame to frame, so it is
  // made per call while the output view is kept.
  auto input =
      cached_->video_device->create_video_processor_input_view(texture, *cached_->enumerator, 0, 0);
  if (!input) {
    return std::unexpected(converter_windows(input.error()));
  }
  if (!*input) {
    return std::unexpected(text("D3D11 video processor input view creation returned null"));
  }
  const d3d11::VideoProcessorStream stream{true, 0, 0, *input};
  if (auto blt = cached_->video_context->video_processor_blt(
          *cached_->processor, *cached_->output_view, 0, {&stream, 1});
      !blt) {
    return std::unexpected(converter_windows(blt.error()));
  }
  return cached_->output;
}

}  // namespace torvex::adapters::recording::native_encoder
