/*
 * Turns captured frames into encoded segments through whichever writer the session encoder variant
 * holds: NVENC, Media Foundation or none. Encoders are opened lazily by the first frame, because
 * they need that frame's device. Frames are scaled or converted on the GPU and then submitted. A
 * segment leaves either through a cut, which keeps the encoder running for the next one, or
 * through finishing, which empties the variant first. Both return the codec facts, plus the bytes
 * when the segment lives in memory.
 */
#include "app/src/adapters/recording/wgc_direct/session_encoder.h"

#include <fmt/format.h>

#include <limits>

#include "app/src/adapters/recording/native_encoder/codec_info.h"
#include "app/src/adapters/recording/native_encoder/mf_startup.h"
#include "core/src/log/log.h"
#include "platform/media_foundation/samples.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

constexpr std::string_view kSessionEncoderTarget =
    "torvex_desktop_lib::adapters::recording::wgc_direct";

namespace d3d11 = platform::d3d11;
namespace mf = platform::media_foundation;
using native_encoder::PreEncodeConverter;

std::unexpected<SessionEncoderError> failure(std::string text) {
  return std::unexpected(SessionEncoderError{std::move(text)});
}

std::unexpected<SessionEncoderError> windows_failure(const platform::win32::Error& error) {
  return failure("Windows API error: " + error.text());
}

// Keeps zero sizes and rates away from the converters built below.
std::uint32_t at_least_one(std::uint32_t value) { return std::max<std::uint32_t>(value, 1); }

records::VideoCodecPreference mf_codec(std::uint8_t codec) {
  // The Media Foundation path encodes HEVC or H.264; AV1 and auto are H.264.
  return codec == 2 ? records::VideoCodecPreference::Hevc : records::VideoCodecPreference::H264;
}

// The device and context of the frame as shared references; the frame only
// borrows them.
struct FrameDevice {
  std::shared_ptr<d3d11::Device> device;
  std::shared_ptr<d3d11::DeviceContext> context;
};

// Taking shared references lets the converters keep using the device beyond the raw pointer the
// frame carries. A frame without device or texture is refused here, before either encoder path
// touches it.
std::expected<FrameDevice, SessionEncoderError> frame_device(const CaptureFrame& frame) {
  if (frame.device == nullptr || !frame.texture) {
    return failure("captured frame carries no device or texture");
  }
  FrameDevice out;
  out.device = frame.device->shared_from_this();
  // A device has one immediate context: the one the frame borrows.
  out.context = out.device->immediate_context();
  return out;
}

// Opens the session on the first frame, then scales and submits. The session is stored after a
// successful open, so a failed open leaves the writer empty and a later call would try again.
std::expected<void, SessionEncoderError> encode_nvenc(NvencSegmentWriter& state,
                                                      const CaptureFrame& frame) {
  auto devices = frame_device(frame);
  if (!devices) {
    return std::unexpected(std::move(devices.error()));
  }
  const auto& s = state.settings;
  // Maps codec 0 to 1 for the log text; the session settings below still receive the codec as
  // configured.
  const std::uint8_t codec = s.codec == 0 ? 1 : s.codec;
  if (!state.session) {
    bool locked = false;
    {
      // The inner scope releases the decision lock before the session is opened, so other users of
      // the flag do not wait for the encoder to start.
      auto decision = state.decision->lock();
      if (!decision) {
        return failure(std::string(kDecisionLockPoisoned));
      }
      locked = **decision;
    }
    nvenc::NvencSessionSettings settings{
        s.segment_path, s.output_width, s.output_height,
        s.frame_rate,   s.bitrate,      s.segment_seconds,
        s.storage_kind, s.codec,        nvenc::kLivePicturesInFlight};
    auto opened = nvenc::NvencSession::open(settings, *frame.device);
    const std::string codec_text(native_encoder::codec_name(codec));
    if (!opened) {
      std::string text = opened.error().display();
      // The flag changes the log message, not the result: both cases return the error text. Before
      // the lock-in the session may still choose a fallback; afterwards a switch of encoder would
      // mix streams in the ring.
      if (!locked) {
        TORVEX_WARN(kSessionEncoderTarget,
                    "native NVENC initialization failed; returning failure to the session "
                    "fallback decision",
                    log::display("error", text), log::display("codec", codec_text));
      } else {
        TORVEX_ERROR(kSessionEncoderTarget,
                     "native NVENC encoder failed after session was locked; stopping recording "
                     "to keep ring homogeneous",
                     log::display("error", text));
      }
      return failure(std::move(text));
    }
    // The decision is recorded once an NVENC session has really opened, so a failed first attempt
    // leaves the choice free.
    if (!locked) {
      if (auto decision = state.decision->lock()) {
        **decision = true;
      }
      TORVEX_INFO(kSessionEncoderTarget, "recording session locked to native NVENC encoder",
                  log::display("codec", codec_text));
    }
    state.session = std::move(*opened);
  }
  // Built once from the first frame's texture format and the configured output size, then reused
  // for later frames of this writer.
  if (!state.scaler) {
    state.scaler.emplace(PreEncodeConverter::Mode::ScaleOnly, frame.texture_desc.format,
                         at_least_one(s.output_width), at_least_one(s.output_height),
                         at_least_one(s.frame_rate));
  }
  auto scaled = state.scaler->convert(frame.texture, frame.content_width, frame.content_height,
                                      devices->device, devices->context);
  if (!scaled) {
    return failure(scaled.error().display());
  }
  // A null result from the scaler means no scaling was needed, and the captured texture is encoded
  // directly.
  auto encoded = state.session->encode_frame(*scaled ? *scaled : frame.texture);
  if (!encoded) {
    return failure(encoded.error().display());
  }
  return {};
}

// Prepares the sink, the shared device manager and the encoder in that order. The encoder is put
// into the state as the very last step, so a failure anywhere leaves the writer without one rather
// than half built.
std::expected<void, SessionEncoderError> bring_up_media_foundation(MfSegmentWriter& state,
                                                                   const FrameDevice& devices) {
  const auto& s = state.settings;
  if (auto started = native_encoder::mf_startup_once(); !started) {
    return failure("Windows API error: " + started.error());
  }
  std::shared_ptr<native_encoder::SegmentSink> sink;
  // Storage kind 1 writes to the segment's file; other values collect the stream in memory.
  if (s.storage_kind == 1) {
    auto file = native_encoder::FileSegmentSink::create(s.segment_path);
    if (!file) {
      return failure("I/O error: " + file.error().message());
    }
    sink = std::move(*file);
  } else {
    auto memory = std::make_shared<native_encoder::MemorySegmentSink>();
    // Reserves the expected size up front to avoid regrowing the buffer: 8,000,000 bits per second
    // for 10 seconds is 80,000,000 bits, or 10,000,000 bytes. The product is widened to 64 bits
    // because it can exceed 32. Below 8 bits there is no whole byte to reserve.
    std::uint64_t bits = std::uint64_t{s.bitrate} * s.segment_seconds;
    if (bits >= 8) {
      memory->reserve(static_cast<std::size_t>(bits / 8));
    }
    sink = std::move(memory);
  }
  auto manager = mf::mf_create_dxgi_device_manager();
  if (!manager) {
    return windows_failure(manager.error());
  }
  if (!manager->manager) {
    return failure("MFCreateDXGIDeviceManager returned null");
  }
  auto dxgi_device = devices.device->query_dxgi_device();
  if (!dxgi_device) {
    return windows_failure(dxgi_device.error());
  }
  // The adapter is needed for its LUID, which goes to the encoder's creation along with the device
  // manager.
  auto adapter = (*dxgi_device)->get_adapter();
  if (!adapter) {
    return windows_failure(adapter.error());
  }
  auto multithread = devices.device->query_multithread();
  if (!multithread) {
    return windows_failure(multithread.error());
  }
  // The capture layer uses the same device from its own calls.
  (*multithread)->set_multithread_protected(true);
  // Binds the capture device to the manager, so textures made on it can be handed to the encoder.
  // The token must be the one issued when this manager was created.
  if (auto reset = manager->manager->reset_device(devices.device, manager->reset_token); !reset) {
    return windows_failure(reset.error());
  }
  native_encoder::MfEncoderConfig config{s.output_width, s.output_height,   s.frame_rate,
                                         s.bitrate,      s.segment_seconds, mf_codec(s.codec)};
  auto created = native_encoder::MfHotEncoder::create(manager->manager, config, (*adapter)->luid(),
                                                      state.timing);
  const std::string codec_text(native_encoder::mf_codec_name(config.codec));
  if (!created) {
    std::string text = created.error().display();
    TORVEX_ERROR(kSessionEncoderTarget,
                 "hot Media Foundation D3D11 MFT failed to initialize; failing recording (no "
                 "legacy fallback)",
                 log::display("error", text), log::display("codec", codec_text));
    return failure(std::move(text));
  }
  auto& encoder = *created;
  // The sink is attached before the encoder becomes reachable through the state, so no frame can
  // be submitted without a place for its output.
  encoder->set_segment_sink(std::move(sink));
  TORVEX_INFO(kSessionEncoderTarget, "recording session initialized Media Foundation encoder",
              log::display("codec", codec_text), log::display("encoder", encoder->label()),
              log::display("input", encoder->d3d11_input() ? "D3D11 NV12" : "system-memory NV12"),
              log::display("width", s.output_width), log::display("height", s.output_height),
              log::display("fps", s.frame_rate), log::display("bitrate_bps", s.bitrate),
              log::display("storage", s.storage_kind == 1 ? "Disk" : "RAM"),
              log::display("output_provides_samples", encoder->output_provides_samples()),
              log::display("asynchronous", encoder->asynchronous()));
  state.encoder = std::move(encoder);
  return {};
}

// Brings the encoder up on the first frame, then converts each frame to NV12 and submits it with
// its capture time. A failed start returns before any conversion is attempted.
std::expected<void, SessionEncoderError> encode_media_foundation(MfSegmentWriter& state,
                                                                 const CaptureFrame& frame) {
  auto devices = frame_device(frame);
  if (!devices) {
    return std::unexpected(std::move(devices.error()));
  }
  const auto& s = state.settings;
  if (!state.encoder) {
    if (auto up = bring_up_media_foundation(state, *devices); !up) {
      return up;
    }
  }
  // Logged once per writer; the padding field is true when the texture is larger or smaller than
  // the picture content in it.
  if (!state.conversion_logged) {
    state.conversion_logged = true;
    TORVEX_DEBUG(
        kSessionEncoderTarget,
        "Media Foundation hot encoder will convert WGC BGRA to NV12 with the D3D11 video "
        "processor before MFT submit",
        log::display("input_width", frame.content_width),
        log::display("input_height", frame.content_height),
        log::display("output_width", s.output_width),
        log::display("output_height", s.output_height),
        log::display("wgc_padding_active", frame.content_width != frame.texture_desc.width ||
                                               frame.content_height != frame.texture_desc.height));
  }
  if (!state.converter) {
    state.converter.emplace(PreEncodeConverter::Mode::Convert, d3d11::kFormatNv12,
                            at_least_one(s.output_width), at_least_one(s.output_height),
                            at_least_one(s.frame_rate));
  }
  auto nv12 = state.converter->convert(frame.texture, frame.content_width, frame.content_height,
                                       devices->device, devices->context);
  if (!nv12) {
    return failure(nv12.error().display());
  }
  // Unlike the NVENC path, a skipped conversion is an error here: the captured BGRA texture cannot
  // stand in for the NV12 input the encoder was set up for.
  if (!*nv12) {
    return failure("hot Media Foundation scaler unexpectedly skipped BGRA->NV12 conversion");
  }
  // The stand-in's frame time cannot fail to read; a missing one counts as 0.
  const std::int64_t time = frame.time().value_or(0);
  if (auto encoded = state.encoder->encode_frame(*nv12, time); !encoded) {
    return failure(encoded.error().display());
  }
  return {};
}

// What the Media Foundation encoder holds of the open segment. A segment
// file is closed first: buffered bytes that cannot reach the disk (a full
// disk) leave a cut file, which is the segment's write failure.
std::expected<EncodedSegment, SessionEncoderError> take_media_foundation_segment(
    native_encoder::MfHotEncoder& encoder) {
  if (auto file =
          std::dynamic_pointer_cast<native_encoder::FileSegmentSink>(encoder.segment_sink())) {
    if (auto closed = file->close(); !closed) {
      // Wrapping the file error in the encoder's own error type gives it the same wording as other
      // encoder failures.
      const native_encoder::MfHotEncoderError error =
          native_encoder::MfHotEncoderError::Io{closed.error()};
      return failure(error.display());
    }
  }
  EncodedSegment out;
  out.info = encoder.segment_codec_info();
  // A file sink does not match this cast, so a disk segment comes back with null memory and its
  // data stays in the file.
  if (auto memory =
          std::dynamic_pointer_cast<native_encoder::MemorySegmentSink>(encoder.segment_sink())) {
    out.memory = std::make_shared<const std::vector<std::uint8_t>>(memory->take());
  }
  out.emitted_frame_times = encoder.take_segment_frame_times();
  return out;
}

}  // namespace

// A segment length of 0 becomes 1. Storage is coded as 1 for disk and 0 for memory, the values
// tested when the sink is chosen.
SegmentWriterSettings SegmentWriterSettings::from_context(const CaptureHandlerContext& context,
                                                          std::filesystem::path path) {
  SegmentWriterSettings settings;
  settings.segment_path = std::move(path);
  settings.output_width = context.output_width;
  settings.output_height = context.output_height;
  settings.frame_rate = context.target_fps;
  settings.bitrate = context.bitrate;
  settings.segment_seconds = std::max<std::uint32_t>(context.segment_seconds, 1);
  settings.storage_kind = context.storage_disk() ? 1 : 0;
  settings.codec = context.codec_index();
  return settings;
}

// Expects a writer to have been installed already; an empty variant is reported as an error
// instead of dropping the frame silently.
std::expected<void, SessionEncoderError> encode_captured_frame(SessionEncoder& encoder,
                                                               const CaptureFrame& frame) {
  if (auto* nvenc = std::get_if<NvencSegmentWriter>(&encoder)) {
    return encode_nvenc(*nvenc, frame);
  }
  if (auto* mf = std::get_if<MfSegmentWriter>(&encoder)) {
    return encode_media_foundation(*mf, frame);
  }
  return failure("no session encoder is installed");
}

std::expected<EncodedSegment, SessionEncoderError> finish_session_encoder_state(
    SessionEncoder& encoder) {
  // Moves the writer out before doing anything that can fail, so the caller's encoder is empty on
  // success and failure alike. The local copy releases the writer on return, and a second call
  // finds nothing and gives a default segment.
  SessionEncoder taken = std::exchange(encoder, std::monostate{});
  if (auto* nvenc = std::get_if<NvencSegmentWriter>(&taken)) {
    const std::uint8_t codec = nvenc->settings.codec == 0 ? 1 : nvenc->settings.codec;
    // No frame ever opened a session, so the codec facts come from the configured codec and there
    // are no bytes.
    if (!nvenc->session) {
      return EncodedSegment{native_encoder::nvenc_segment_codec_info(codec), nullptr, std::nullopt};
    }
    auto finished = nvenc::NvencSession::finish(std::move(nvenc->session));
    if (!finished) {
      return failure(finished.error().display());
    }
    return EncodedSegment{std::move(finished->info), std::move(finished->bytes), std::nullopt};
  }
  if (auto* mf = std::get_if<MfSegmentWriter>(&taken)) {
    if (!mf->encoder) {
      return EncodedSegment{native_encoder::mf_segment_codec_info(mf_codec(mf->settings.codec)),
                            nullptr, std::nullopt};
    }
    auto& hot = *mf->encoder;
    // A memory cut has already drained the encoder and left a keyframe request. While that request
    // stands, or when no frame was ever submitted, end of stream and drain are skipped and the
    // sink's contents are taken as they are.
    if (hot.submitted_frames() > 0 && !hot.keyframe_requested()) {
      // The transform is told that input has ended before the drain, so that the drain collects
      // the remaining delayed frames.
      if (auto eos = hot.notify_end_of_stream(); !eos) {
        return failure(eos.error().display());
      }
      if (auto drained = hot.drain(); !drained) {
        return failure(drained.error().display());
      }
    }
    return take_media_foundation_segment(hot);
  }
  return EncodedSegment{};
}

// Ends the current segment but leaves the writer installed, so encoding continues without opening
// a new encoder. An empty optional means there was nothing to cut, which is not an error.
std::expected<std::optional<EncodedSegment>, SessionEncoderError> cut_memory_segment(
    SessionEncoder& encoder) {
  if (auto* nvenc = std::get_if<NvencSegmentWriter>(&encoder)) {
    if (!nvenc->session) {
      return std::nullopt;
    }
    auto cut = nvenc::nvenc_finish_ram_segment(*nvenc->session);
    if (!cut) {
      return failure(cut.error().display());
    }
    if (!*cut) {
      return std::nullopt;
    }
    return EncodedSegment{std::move((*cut)->info), std::move((*cut)->bytes), std::nullopt};
  }
  if (auto* mf = std::get_if<MfSegmentWriter>(&encoder)) {
    // Both checks are needed: frames may be waiting inside the encoder with none emitted yet, or
    // all may be emitted with none waiting. Either case has something to cut.
    if (!mf->encoder ||
        (mf->encoder->pending_frames() == 0 && mf->encoder->segment_frame_times().empty())) {
      return std::nullopt;
    }
    // Drains first so that frames already accepted end up in this segment before its bytes are
    // taken.
    if (auto drained = mf->encoder->drain(); !drained) {
      return failure(drained.error().display());
    }
    auto out = take_media_foundation_segment(*mf->encoder);
    if (!out) return std::unexpected(std::move(out.error()));
    // The check above showed that frames were accepted, so missing bytes are a failure. A file
    // sink also ends here because it yields no memory, which limits this call to memory storage.
    if (!out->memory || out->memory->empty()) {
      return failure("Media Foundation drained accepted frames without segment bytes");
    }
    // The next segment must open with a keyframe, since it has to decode without the segment just
    // cut. The standing request also tells the finishing step that this drain was done.
    mf->encoder->request_keyframe();
    return std::move(*out);
  }
  return std::nullopt;
}

// The two writers answer differently: NVENC counts as soon as its session is open, while Media
// Foundation must have emitted at least one access unit.
bool has_first_output(const SessionEncoder& encoder) {
  if (const auto* nvenc = std::get_if<NvencSegmentWriter>(&encoder)) {
    return nvenc->session != nullptr;
  }
  if (const auto* mf = std::get_if<MfSegmentWriter>(&encoder)) {
    return mf->encoder && mf->encoder->emitted_access_units() > 0;
  }
  return false;
}

// Counts frames submitted but not yet returned by the encoder; a writer whose encoder has not been
// opened reports 0, as does an empty variant.
std::uint32_t encoder_queue_depth(const SessionEncoder& encoder) {
  if (const auto* nvenc = std::get_if<NvencSegmentWriter>(&encoder); nvenc && nvenc->session) {
    return static_cast<std::uint32_t>(nvenc->session->pictures_in_flight());
  }
  if (const auto* mf = std::get_if<MfSegmentWriter>(&encoder); mf && mf->encoder) {
    return static_cast<std::uint32_t>(mf->encoder->pending_frames());
  }
  return 0;
}

// Gives a label once the Media Foundation encoder exists; an NVENC writer or one still waiting for
// its first frame has none.
std::optional<std::string> media_foundation_label(const SessionEncoder& encoder) {
  if (const auto* mf = std::get_if<MfSegmentWriter>(&encoder); mf && mf->encoder) {
    return mf->encoder->label();
  }
  return std::nullopt;
}

}  // namespace torvex::adapters::recording::wgc_direct
