/*
 * Simulates the Direct3D 11 video processor on the CPU, working directly on texture storage.
 * Device calls create enumerators, processors and views; context setters only record settings in
 * the processor's state, and video_processor_blt() later checks and uses them. A blt paints the
 * background margins first and then converts and scales the picture, through the in-house
 * converter for BGRA to NV12 and through libswscale otherwise. Calls are tallied in a global
 * counter, and many can be made to fail by the fault script. Both the counter and the conversion
 * switch are shared by all devices in the process.
 */
#include "platform/d3d11/video.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/d3d11/faults.h"
#include "platform/d3d11/nv12_convert.h"
#include "platform/d3d11/sim.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace torvex::platform::d3d11 {
namespace sim = platform::sim::d3d11;

namespace {

std::atomic<bool> g_conversion_unsupported{false};
std::atomic<std::uint64_t> g_video_calls{0};

// Runs at the top of each entry point, so calls that go on to fail are counted as well. Relaxed
// ordering is enough because the counter is a plain tally that publishes no other data.
void count_call() { g_video_calls.fetch_add(1, std::memory_order_relaxed); }

// An empty optional means nothing is scripted and the caller carries on. A scripted 0 yields a
// successful result holding a null pointer, and other codes become an Error. Callers return the
// contained result as it is.
template <class T>
std::optional<std::expected<std::shared_ptr<T>, Error>> scripted(sim::Point point) {
  if (auto code = faults().at(point)) {
    if (*code == 0) {
      return std::shared_ptr<T>();
    }
    return std::unexpected(Error{*code});
  }
  return std::nullopt;
}

// For calls that have no pointer to return as null. Any scripted code, 0 included, becomes an
// Error here.
std::optional<Error> failure(sim::Point point) {
  if (auto code = faults().at(point)) {
    return Error{*code};
  }
  return std::nullopt;
}

// Formats outside the list map to AV_PIX_FMT_NONE, which video_processor_blt() turns into an
// invalid-argument error before libswscale sees it.
AVPixelFormat av_format(std::uint32_t format) {
  switch (format) {
    case kFormatB8G8R8A8Unorm:
      return AV_PIX_FMT_BGRA;
    case kFormatR8G8B8A8Unorm:
      return AV_PIX_FMT_RGBA;
    case kFormatNv12:
      return AV_PIX_FMT_NV12;
    default:
      return AV_PIX_FMT_NONE;
  }
}

}  // namespace

// Resets the process-wide values only; settings stored in existing processors stay as they are.
void reset_video_sim() {
  g_conversion_unsupported = false;
  g_video_calls = 0;
}

// Settings persist from one blt to the next until a setter replaces them. With the default output
// space an RGB target works at once, whereas an NV12 target is refused until the studio YCbCr
// space is set.
struct VideoProcessor::State {
  std::uint32_t stream_space = kColorSpaceRgbFullG22P709;
  std::uint32_t output_space = kColorSpaceRgbFullG22P709;
  // A rectangle counts only while its flag is set. Otherwise the source and target cover their
  // whole textures, and the destination takes the target rectangle.
  bool source_enabled = false;
  VideoRect source;
  bool dest_enabled = false;
  VideoRect dest;
  bool target_enabled = false;
  VideoRect target;
  // Red, green, blue, alpha as floats; the default is opaque black.
  std::array<float, 4> background{0, 0, 0, 1};
  // Owned by the processor and created on the first blt that needs libswscale. It stays null when
  // every blt uses the in-house converter.
  SwsContext* sws = nullptr;
  // The scale the colour details were last given for: setting them again
  // every frame rebuilds the scaler's tables.
  std::array<int, 6> sws_colour_key{};
};

VideoProcessor::VideoProcessor() : state_(std::make_unique<State>()) {}
// The context is a raw pointer that the State would not release by itself. sws_freeContext()
// accepts null, so a processor that never scaled needs no check.
VideoProcessor::~VideoProcessor() { sws_freeContext(state_->sws); }

// Returns this same object, not a new reference, so the pointer is valid only as long as the
// enumerator lives.
std::expected<VideoProcessorEnumerator*, Error> VideoProcessorEnumerator::query_enumerator1() {
  count_call();
  if (auto failed = failure(sim::Point::QueryEnumerator1)) {
    return std::unexpected(*failed);
  }
  return this;
}

std::expected<bool, Error> VideoProcessorEnumerator::check_video_processor_format_conversion(
    std::uint32_t input_format, std::uint32_t input_space, std::uint32_t output_format,
    std::uint32_t output_space) {
  count_call();
  if (auto failed = failure(sim::Point::CheckFormatConversion)) {
    return std::unexpected(*failed);
  }
  // An unsupported conversion is a successful answer of false. An error is returned only for a
  // scripted failure.
  if (g_conversion_unsupported.load()) {
    return false;
  }
  bool rgb_in = input_format == kFormatB8G8R8A8Unorm || input_format == kFormatR8G8B8A8Unorm;
  bool to_nv12 = output_format == kFormatNv12 && output_space == kColorSpaceYcbcrStudioG22LeftP709;
  // RGB output must keep the input format, so BGRA to BGRA is reported as supported and BGRA to
  // RGBA is not.
  bool to_rgb = output_format == input_format && output_space == kColorSpaceRgbFullG22P709;
  return rgb_in && input_space == kColorSpaceRgbFullG22P709 && (to_nv12 || to_rgb);
}

std::expected<std::shared_ptr<VideoProcessorEnumerator>, Error>
VideoDevice::create_video_processor_enumerator(const VideoProcessorContentDesc& desc) {
  count_call();
  if (auto failed = scripted<VideoProcessorEnumerator>(sim::Point::CreateVideoEnumerator)) {
    return *failed;
  }
  // Only the sizes are checked here; a zero in any of the four is refused.
  if (desc.input_width == 0 || desc.input_height == 0 || desc.output_width == 0 ||
      desc.output_height == 0) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  return std::make_shared<VideoProcessorEnumerator>(desc);
}

std::expected<std::shared_ptr<VideoProcessor>, Error> VideoDevice::create_video_processor(
    const VideoProcessorEnumerator& /*enumerator*/, std::uint32_t rate_conversion_index) {
  count_call();
  if (auto failed = scripted<VideoProcessor>(sim::Point::CreateVideoProcessor)) {
    return *failed;
  }
  // Index 0 is the single rate conversion on offer. The enumerator plays no part in the result.
  if (rate_conversion_index != 0) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  return std::make_shared<VideoProcessor>();
}

std::expected<std::shared_ptr<VideoProcessorOutputView>, Error>
VideoDevice::create_video_processor_output_view(const std::shared_ptr<Texture2D>& texture,
                                                const VideoProcessorEnumerator& /*enumerator*/,
                                                std::uint32_t mip_slice) {
  count_call();
  if (auto failed = scripted<VideoProcessorOutputView>(sim::Point::CreateVideoOutputView)) {
    return *failed;
  }
  // The null test comes first because the later ones dereference the texture. It must belong to
  // this device and be a render target, and only the top mip level can be viewed.
  if (!texture || texture->device() != device_ || mip_slice != 0 ||
      (texture->desc().bind_flags & kBindRenderTarget) == 0) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  return std::make_shared<VideoProcessorOutputView>(texture);
}

std::expected<std::shared_ptr<VideoProcessorInputView>, Error>
VideoDevice::create_video_processor_input_view(const std::shared_ptr<Texture2D>& texture,
                                               const VideoProcessorEnumerator& /*enumerator*/,
                                               std::uint32_t mip_slice, std::uint32_t array_slice) {
  count_call();
  if (auto failed = scripted<VideoProcessorInputView>(sim::Point::CreateVideoInputView)) {
    return *failed;
  }
  // Unlike an output view, no bind flag is required, but staging textures are refused and only
  // array slice 0 is accepted.
  if (!texture || texture->device() != device_ || mip_slice != 0 || array_slice != 0 ||
      texture->desc().usage == kUsageStaging) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  return std::make_shared<VideoProcessorInputView>(texture);
}

// Hands back this same context, so the caller must not outlive it with the pointer.
std::expected<VideoContext*, Error> VideoContext::query_video_context1() {
  count_call();
  if (auto failed = failure(sim::Point::QueryVideoContext1)) {
    return std::unexpected(*failed);
  }
  return this;
}

void VideoContext::set_stream_color_space1(VideoProcessor& processor, std::uint32_t,
                                           std::uint32_t space) {
  count_call();
  processor.state().stream_space = space;
}

void VideoContext::set_output_color_space1(VideoProcessor& processor, std::uint32_t space) {
  count_call();
  processor.state().output_space = space;
}

// The rectangle is stored unchecked. A bad one is reported by the next video_processor_blt(),
// where the texture sizes are known. The stream index is ignored, as a blt takes exactly one
// stream.
void VideoContext::set_stream_source_rect(VideoProcessor& processor, std::uint32_t, bool enable,
                                          const VideoRect& rect) {
  count_call();
  processor.state().source_enabled = enable;
  processor.state().source = rect;
}

void VideoContext::set_stream_dest_rect(VideoProcessor& processor, std::uint32_t, bool enable,
                                        const VideoRect& rect) {
  count_call();
  processor.state().dest_enabled = enable;
  processor.state().dest = rect;
}

void VideoContext::set_output_target_rect(VideoProcessor& processor, bool enable,
                                          const VideoRect& rect) {
  count_call();
  processor.state().target_enabled = enable;
  processor.state().target = rect;
}

// Stored as RGBA floats; fill_margins() derives the YCbCr bytes when the target is NV12.
void VideoContext::set_output_background_color(VideoProcessor& processor, bool /*ycbcr*/,
                                               const std::array<float, 4>& color) {
  count_call();
  processor.state().background = color;
}

// Only counted: neither the frame format nor the auto-processing mode below affects the output.
void VideoContext::set_stream_frame_format(VideoProcessor&, std::uint32_t, FrameFormat) {
  count_call();
}

void VideoContext::set_stream_auto_processing_mode(VideoProcessor&, std::uint32_t, bool) {
  count_call();
}

namespace {

// Background over the target rectangle outside the destination rectangle.
void fill_margins(Texture2D& out, const VideoRect& target, const VideoRect& dest,
                  const std::array<float, 4>& rgba, bool nv12) {
  const std::uint8_t r = unit_to_byte(rgba[0]);
  const std::uint8_t g = unit_to_byte(rgba[1]);
  const std::uint8_t b = unit_to_byte(rgba[2]);
  const std::uint8_t a = unit_to_byte(rgba[3]);
  auto* base = out.storage().data();
  const std::size_t pitch = out.pitch();
  // Gives the columns [from, to) that a row must leave for the picture. Rows above or below the
  // destination get an empty range at the target's right edge, so they are painted in full. With a
  // target of 0 to 16 and a destination of 4 to 12, a row crossing the picture gets 4 and 12.
  auto outside = [&](std::int32_t row, std::int32_t& from, std::int32_t& to) {
    bool in_rows = row >= dest.top && row < dest.bottom;
    from = in_rows ? dest.left : target.right;
    to = in_rows ? dest.right : target.right;
  };
  if (nv12) {
    // BT.709 studio range of the background colour.
    const double y = 16 + 219 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0;
    const double u = 128 + 224 * (-0.1146 * r - 0.3854 * g + 0.5 * b) / 255.0;
    const double v = 128 + 224 * (0.5 * r - 0.4542 * g - 0.0458 * b) / 255.0;
    // Adding 0.5 before the cast rounds to nearest, and the results stay within 16 to 240, so the
    // byte cannot overflow. Pure blue gives 32, 240 and 118.
    const std::uint8_t yy = static_cast<std::uint8_t>(y + 0.5);
    const std::uint8_t uu = static_cast<std::uint8_t>(u + 0.5);
    const std::uint8_t vv = static_cast<std::uint8_t>(v + 0.5);
    for (std::int32_t row = target.top; row < target.bottom; ++row) {
      std::uint8_t* line = base + row * pitch;
      std::int32_t from = 0;
      std::int32_t to = 0;
      outside(row, from, to);
      std::memset(line + target.left, yy, static_cast<std::size_t>(from - target.left));
      std::memset(line + to, yy, static_cast<std::size_t>(target.right - to));
    }
    // The interleaved chroma plane follows all the luma rows of the texture and uses the same
    // pitch.
    const std::size_t chroma0 = static_cast<std::size_t>(out.desc().height) * pitch;
    // One chroma row serves two luma rows, so row * 2 is the luma row tested against the
    // destination.
    for (std::int32_t row = target.top / 2; row < target.bottom / 2; ++row) {
      std::uint8_t* line = base + chroma0 + row * pitch;
      std::int32_t from = 0;
      std::int32_t to = 0;
      outside(row * 2, from, to);
      for (std::int32_t col = target.left / 2; col < target.right / 2; ++col) {
        if (col * 2 >= from && col * 2 < to) {
          // Jumps over the picture; the loop's increment then lands on its right edge. With the
          // range 4 to 12, col goes from 2 to 5 and continues at 6, which is luma column 12. NV12
          // destinations have even edges, so the halving is exact.
          col = to / 2 - 1;
          continue;
        }
        line[col * 2] = uu;
        line[col * 2 + 1] = vv;
      }
    }
    return;
  }
  // The bytes follow the texture's memory order, so red and blue swap places between the two
  // formats.
  std::array<std::uint8_t, 4> pixel = out.desc().format == kFormatB8G8R8A8Unorm
                                          ? std::array<std::uint8_t, 4>{b, g, r, a}
                                          : std::array<std::uint8_t, 4>{r, g, b, a};
  for (std::int32_t row = target.top; row < target.bottom; ++row) {
    std::uint8_t* line = base + row * pitch;
    std::int32_t from = 0;
    std::int32_t to = 0;
    outside(row, from, to);
    for (std::int32_t col = target.left; col < target.right; ++col) {
      if (col >= from && col < to) {
        // One less than the edge, because the loop increments col before the next test.
        col = to - 1;
        continue;
      }
      std::memcpy(line + col * 4, pixel.data(), 4);
    }
  }
}

// Accepts non-empty rectangles with exclusive right and bottom edges. The sign and order tests
// come first, so right and bottom are known to be positive before the casts to unsigned.
bool inside(const VideoRect& r, std::uint32_t width, std::uint32_t height) {
  return r.left >= 0 && r.top >= 0 && r.right > r.left && r.bottom > r.top &&
         static_cast<std::uint32_t>(r.right) <= width &&
         static_cast<std::uint32_t>(r.bottom) <= height;
}

}  // namespace

// Invalid arguments are all rejected before the first write, so such a refusal leaves the target's
// pixels alone. An out-of-memory error comes later, when the margins have already been painted.
std::expected<void, Error> VideoContext::video_processor_blt(
    VideoProcessor& processor, VideoProcessorOutputView& output, std::uint32_t output_frame,
    std::span<const VideoProcessorStream> streams) {
  count_call();
  if (auto failed = failure(sim::Point::VideoProcessorBlt)) {
    return std::unexpected(*failed);
  }
  // The size test has to precede the reads of streams[0], which would be out of bounds for an
  // empty span.
  if (output_frame != 0 || streams.size() != 1 || !streams[0].enable || !streams[0].input_surface) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  auto& state = processor.state();
  const Texture2D& in = *streams[0].input_surface->texture();
  Texture2D& out = *output.texture();
  // Both textures must come from this context's device, and neither may be mapped, since the blt
  // reads and writes their storage directly.
  if (in.device() != context_->device() || out.device() != context_->device() || in.mapped() ||
      out.mapped()) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  const auto& in_desc = in.desc();
  const auto& out_desc = out.desc();
  VideoRect source = state.source_enabled
                         ? state.source
                         : VideoRect{0, 0, static_cast<std::int32_t>(in_desc.width),
                                     static_cast<std::int32_t>(in_desc.height)};
  VideoRect target = state.target_enabled
                         ? state.target
                         : VideoRect{0, 0, static_cast<std::int32_t>(out_desc.width),
                                     static_cast<std::int32_t>(out_desc.height)};
  VideoRect dest = state.dest_enabled ? state.dest : target;
  const bool nv12 = out_desc.format == kFormatNv12;
  AVPixelFormat src_format = av_format(in_desc.format);
  AVPixelFormat dst_format = av_format(out_desc.format);
  // ORing the four edges leaves the low bit set if any one is odd: 4, 0, 11 and 8 give 15, which
  // is refused. NV12 shares a chroma pair between 2x2 pixels, so an odd edge would split one. NV12
  // is accepted as output only, and the output space must match the target format.
  if (src_format == AV_PIX_FMT_NONE || src_format == AV_PIX_FMT_NV12 ||
      dst_format == AV_PIX_FMT_NONE || !inside(source, in_desc.width, in_desc.height) ||
      !inside(target, out_desc.width, out_desc.height) ||
      !inside(dest, out_desc.width, out_desc.height) ||
      (nv12 && ((dest.left | dest.top | dest.right | dest.bottom) & 1) != 0) ||
      (nv12 && state.output_space != kColorSpaceYcbcrStudioG22LeftP709) ||
      (!nv12 && state.output_space != kColorSpaceRgbFullG22P709)) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  // Paints around the destination rectangle only; the conversion below fills the inside.
  fill_margins(out, target, dest, state.background, nv12);

  const int sw = source.right - source.left;
  const int sh = source.bottom - source.top;
  const int dw = dest.right - dest.left;
  const int dh = dest.bottom - dest.top;
  if (nv12 && in_desc.format == kFormatB8G8R8A8Unorm) {
    // The capture format, every frame: our own converter, ahead of libswscale's.
    std::uint8_t* base = out.storage().data();
    const std::size_t pitch = out.pitch();
    // Both planes start at the destination's corner. For an output height of 720 and a top of 90,
    // chroma begins at row 720 + 45. The left offset is the same in both planes, since a two-byte
    // pair covers two pixels: left 4 is byte 4, the third pair.
    bgra_to_nv12({in.storage().data() + static_cast<std::size_t>(source.top) * in.pitch() +
                      static_cast<std::size_t>(source.left) * 4,
                  in.pitch(), sw, sh},
                 {base + static_cast<std::size_t>(dest.top) * pitch + dest.left,
                  base + static_cast<std::size_t>(out_desc.height) * pitch +
                      static_cast<std::size_t>(dest.top / 2) * pitch + dest.left,
                  pitch, dw, dh});
    // Leaves before the libswscale context is created or touched.
    return {};
  }
  // Reuses the context when sizes and formats are unchanged; otherwise libswscale frees the old
  // one and allocates another. The result must replace state.sws, as the old pointer may no longer
  // be valid.
  state.sws = sws_getCachedContext(state.sws, sw, sh, src_format, dw, dh, dst_format, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
  if (!state.sws) {
    return std::unexpected(Error{win32::kEOutOfMemory});
  }
  const std::array<int, 6> colour_key{sw, sh, dw, dh, src_format, dst_format};
  if (nv12 && state.sws_colour_key != colour_key) {
    // Full-range RGB in, BT.709 studio-range YCbCr out.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // The 1 marks the source as full range and the first 0 the output as studio range. Brightness
    // is 0, and 1 << 16 is 1.0 in 16.16 fixed point, so contrast and saturation are unchanged.
    sws_setColorspaceDetails(state.sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    state.sws_colour_key = colour_key;
  }
  // Packed RGB has one plane. Starting it at the source rectangle's corner, with the full pitch as
  // stride, crops without copying.
  const std::uint8_t* src_planes[4] = {in.storage().data() +
                                           static_cast<std::size_t>(source.top) * in.pitch() +
                                           static_cast<std::size_t>(source.left) * 4,
                                       nullptr, nullptr, nullptr};
  const int src_strides[4] = {static_cast<int>(in.pitch()), 0, 0, 0};
  std::uint8_t* base = out.storage().data();
  const std::size_t pitch = out.pitch();
  std::uint8_t* dst_planes[4] = {nullptr, nullptr, nullptr, nullptr};
  int dst_strides[4] = {static_cast<int>(pitch), 0, 0, 0};
  if (nv12) {
    dst_planes[0] = base + static_cast<std::size_t>(dest.top) * pitch + dest.left;
    dst_planes[1] = base + static_cast<std::size_t>(out_desc.height) * pitch +
                    static_cast<std::size_t>(dest.top / 2) * pitch + dest.left;
    dst_strides[1] = static_cast<int>(pitch);
  } else {
    dst_planes[0] =
        base + static_cast<std::size_t>(dest.top) * pitch + static_cast<std::size_t>(dest.left) * 4;
  }
  // The whole source is passed as a single slice, starting at row 0 of the cropped rectangle.
  sws_scale(state.sws, src_planes, src_strides, 0, sh, dst_planes, dst_strides);
  return {};
}

std::expected<std::shared_ptr<VideoDevice>, Error> query_video_device(
    const std::shared_ptr<Device>& device) {
  count_call();
  // A scripted 0 makes this succeed with a null pointer, so callers must test the pointer as well
  // as the result. query_video_context() behaves the same way.
  if (auto failed = scripted<VideoDevice>(sim::Point::QueryVideoDevice)) {
    return *failed;
  }
  return std::make_shared<VideoDevice>(device);
}

std::expected<std::shared_ptr<VideoContext>, Error> query_video_context(
    const std::shared_ptr<DeviceContext>& context) {
  count_call();
  if (auto failed = scripted<VideoContext>(sim::Point::QueryVideoContext)) {
    return *failed;
  }
  return std::make_shared<VideoContext>(context);
}

}  // namespace torvex::platform::d3d11

namespace torvex::platform::sim::d3d11 {

// Takes effect on the next format check of any enumerator and lasts until it is switched off or
// reset_video_sim() runs.
void set_conversion_unsupported(bool on) { platform::d3d11::g_conversion_unsupported = on; }
// Counts since the last reset_video_sim(), over all devices and contexts.
std::uint64_t video_calls() { return platform::d3d11::g_video_calls.load(); }

}  // namespace torvex::platform::sim::d3d11
