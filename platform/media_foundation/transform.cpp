/*
 * Turns NV12 samples into H.264 or HEVC packets by driving libavcodec behind the calls of a Media
 * Foundation transform. The output type must be set before the input type, and both before the
 * first sample; the codec itself opens when a sample is first encoded. process_input copies the
 * picture into one reused AVFrame and moves finished packets to the ready queue, from which
 * process_output hands them out one per successful call. An asynchronous transform also reports
 * through the events queue and takes input against the requests it has issued. A drain empties and
 * closes the codec, and the next sample opens another. A call counter and a copy of the last
 * system-memory input are shared by the whole process.
 */
#include "platform/media_foundation/transform.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/media_foundation/codec_logs.h"
#include "platform/media_foundation/guids.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace torvex::platform::media_foundation {
namespace sim = platform::sim::media_foundation;

namespace {

constexpr win32::Hresult kMfEShutdown = win32::hresult(0xC00D3E85);
// x264's and x265's fastest presets, on threads of their own: still far
// slower than any hardware encoder they stand for.
constexpr const char* kX264Preset = "ultrafast";
constexpr const char* kX265Preset = "ultrafast";
constexpr std::uint32_t kH264ProfileHigh = 100;

// One encoded access unit waiting in Impl::ready. pts is the encoder's own timestamp, before any
// scripted offset, because process_output also uses it to look up the duration.
struct Packet {
  std::vector<std::uint8_t> bytes;
  std::int64_t pts = 0;
  bool key = false;
};

// Tells parameter sets from picture data by the NAL type in the first header byte. HEVC keeps the
// type in bits 1 to 6, so 0x40 gives 32 (VPS), with SPS and PPS at 33 and 34. H.264 keeps it in
// the low five bits, so 0x67 gives 7 (SPS), with PPS at 8.
bool is_parameter_set(bool hevc, std::uint8_t first) {
  if (hevc) {
    std::uint8_t type = (first >> 1) & 0x3F;
    return type >= 32 && type <= 34;
  }
  std::uint8_t type = first & 0x1F;
  return type == 7 || type == 8;
}

// Annex-B NAL units as (offset, size) of their payloads.
std::vector<std::pair<std::size_t, std::size_t>> nal_units(const std::vector<std::uint8_t>& b) {
  std::vector<std::pair<std::size_t, std::size_t>> units;
  std::size_t i = 0;
  std::optional<std::size_t> start;
  // Searches for the three-byte start code 00 00 01, which also matches the tail of the four-byte
  // form. In 00 00 00 01 67 42 00 00 00 01 65 the matches are at offsets 1 and 7, and the units
  // come out as (4, 2) and (10, 1).
  while (i + 2 < b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (start) {
        std::size_t end = i;
        // Drops zeros in front of the next start code: they are the extra byte of a four-byte code
        // or padding, since a NAL unit does not end in a zero byte. Without this the unit at
        // offset 4 in such a stream would be one byte too long.
        while (end > *start && b[end - 1] == 0) {
          --end;
        }
        units.emplace_back(*start, end - *start);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The last unit has no start code after it, so it runs to the end of the buffer. A start code
  // with nothing behind it adds no unit.
  if (start && *start < b.size()) {
    units.emplace_back(*start, b.size() - *start);
  }
  return units;
}

// Rebuilds the access unit without its parameter sets. Each unit kept gets a four-byte start code,
// whatever length its own had, so the result can differ in size even when nothing was removed.
std::vector<std::uint8_t> strip_parameter_sets(bool hevc, const std::vector<std::uint8_t>& b) {
  std::vector<std::uint8_t> out;
  for (auto [at, size] : nal_units(b)) {
    if (size > 0 && is_parameter_set(hevc, b[at])) {
      continue;
    }
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
               b.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  return out;
}

// Replaces start codes with four-byte big-endian lengths, so a unit of 0x1234 bytes is preceded by
// 00 00 12 34. With bad_lengths the last prefix claims one byte more than follows: a final unit of
// 5 bytes is announced as 6.
std::vector<std::uint8_t> length_prefixed(const std::vector<std::uint8_t>& b, bool bad_lengths) {
  std::vector<std::uint8_t> out;
  auto units = nal_units(b);
  for (std::size_t n = 0; n < units.size(); ++n) {
    auto [at, size] = units[n];
    std::uint32_t length = static_cast<std::uint32_t>(size);
    if (bad_lengths && n + 1 == units.size()) {
      ++length;
    }
    out.insert(out.end(),
               {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
               b.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  return out;
}

// This and the next three functions map Media Foundation colour numbers to libavcodec's.
// open_codec passes 0 for an attribute that is absent, and 0, like any number not listed, becomes
// "unspecified" instead of a guess.
int av_primaries(std::uint32_t mf) { return mf == 2 ? AVCOL_PRI_BT709 : AVCOL_PRI_UNSPECIFIED; }
int av_transfer(std::uint32_t mf) {
  switch (mf) {
    case 7:
      return AVCOL_TRC_IEC61966_2_1;
    case 5:
      return AVCOL_TRC_BT709;
    default:
      return AVCOL_TRC_UNSPECIFIED;
  }
}
int av_matrix(std::uint32_t mf) { return mf == 1 ? AVCOL_SPC_BT709 : AVCOL_SPC_UNSPECIFIED; }
int av_range(std::uint32_t mf) {
  // 2 is the limited range (luma 16 to 235), which libavcodec calls MPEG; 1 is the full range (0
  // to 255), which it calls JPEG.
  return mf == 2 ? AVCOL_RANGE_MPEG : mf == 1 ? AVCOL_RANGE_JPEG : AVCOL_RANGE_UNSPECIFIED;
}

std::atomic<std::uint64_t> g_process_output_calls{0};
// Guards g_last_input, which read_frame writes and last_memory_input copies out.
std::mutex g_last_input_mutex;
std::vector<std::uint8_t> g_last_input;

}  // namespace

// The state behind one Transform: the negotiated types, the scripted behaviour, the two outgoing
// queues and the libavcodec objects. ctx doubles as the "codec is open" flag: null means that the
// next encode must call open_codec.
struct Transform::Impl {
  sim::Encoder encoder;
  std::shared_ptr<Attributes> attributes = std::make_shared<Attributes>();
  // Codec API settings by property. They are read in open_codec, so a value set while a codec is
  // open takes effect at the next opening, after a drain.
  std::map<Guid, CodecValue> codec_values;
  std::shared_ptr<MediaType> output_type;
  std::shared_ptr<MediaType> input_type;
  std::shared_ptr<DxgiDeviceManager> manager;
  std::deque<MediaEvent> events;
  std::deque<Packet> ready;
  // Sample durations by presentation time, as packets do not bring them back. encode adds an entry
  // and process_output removes it; two samples with the same time share one entry, and the later
  // duration replaces the earlier.
  std::map<std::int64_t, std::int64_t> durations;
  // NeedInput events issued and not yet answered by a process_input call. Reading the event from
  // the queue does not change it.
  std::uint32_t requests_out = 0;
  // How many more times process_output will ask for a new output type before it delivers a packet.
  std::uint32_t stream_changes_left = 0;
  // Set by a stream change and cleared by set_output_type; in between, process_output refuses to
  // deliver.
  bool type_needed = false;
  // Asks for the next encoded picture to be a key frame; encode clears it once used.
  bool force_key = false;
  bool parameter_sets_sent = false;
  bool me_error_sent = false;
  bool streaming = false;
  bool shut = false;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;

  ~Impl() { close_codec(); }

  bool asynchronous() const { return encoder.asynchronous; }

  std::uint32_t value_or(const Guid& key, std::uint32_t fallback) const {
    auto it = codec_values.find(key);
    return it == codec_values.end() ? fallback : it->second.value;
  }

  // The libavcodec free functions accept null and reset the pointers they are given, so this can
  // run on a half-opened codec and again from the destructor. The reset of ctx is what makes
  // encode open a new codec.
  void close_codec() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }

  // Builds the codec from the output type and the codec API values. It yields
  // MF_E_TRANSFORM_TYPE_NOT_SET for a missing type and also when libavcodec was built without the
  // wanted encoder.
  std::expected<void, Error> open_codec() {
    quiet_codec_logs();
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder.hevc ? "libx265" : "libx264");
    if (!codec || !output_type || !input_type) {
      return std::unexpected(Error{kMfETransformTypeNotSet});
    }
    // Both attributes pack two 32-bit numbers, high half first: width over height, and rate
    // numerator over denominator. 1920x1080 is 0x0000078000000438. A missing frame rate counts as
    // 1/1.
    auto size = output_type->get_uint64(guids::kMtFrameSize).value_or(0);
    auto rate = output_type->get_uint64(guids::kMtFrameRate).value_or((1ull << 32) | 1);
    ctx = avcodec_alloc_context3(codec);
    ctx->width = static_cast<int>(size >> 32);
    ctx->height = static_cast<int>(size & 0xFFFFFFFF);
    // libx264 keeps 4:2:0 pictures as NV12 inside, so NV12 input is copied
    // as it comes; libx265 takes planar chroma only.
    ctx->pix_fmt = encoder.hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    // Zero lets the codec choose the number of threads.
    ctx->thread_count = 0;
    // Media Foundation counts time in units of 100 ns, 10,000,000 to the second. With the same
    // time base, sample times pass through as pts without conversion.
    ctx->time_base = AVRational{1, 10'000'000};
    ctx->framerate =
        AVRational{static_cast<int>(rate >> 32), std::max(1, static_cast<int>(rate & 0xFFFFFFFF))};
    // A mean bit rate from the codec API wins over the one in the output type. If both are missing
    // or 0, libavcodec's default stays and the maximum rate is not looked at.
    std::uint32_t mean = value_or(guids::kAvEncCommonMeanBitRate,
                                  output_type->get_uint32(guids::kMtAvgBitrate).value_or(0));
    if (mean > 0) {
      ctx->bit_rate = mean;
      std::uint32_t max = value_or(guids::kAvEncCommonMaxBitRate, 0);
      if (max > 0) {
        ctx->rc_max_rate = max;
        // A buffer of as many bits as the maximum rate allows in a second: 8,000,000 bit/s gives
        // 8,000,000 bits. The cap is there because the field is an int.
        ctx->rc_buffer_size = static_cast<int>(std::min<std::uint64_t>(max, INT32_MAX));
      }
    }
    std::uint32_t gop = value_or(guids::kAvEncMpvGopSize, 0);
    // An unset or zero GOP size means a key frame at least every 250 pictures.
    ctx->gop_size = gop == 0 ? 250 : static_cast<int>(std::min<std::uint32_t>(gop, INT32_MAX));
    // The larger of the scripted and the requested count applies, so a script can impose B-frames
    // on a caller that asked for none. Packets then leave in decoding order, and their pts need
    // not rise.
    ctx->max_b_frames = static_cast<int>(std::max(
        encoder.script.forced_b_frames, value_or(guids::kAvEncMpvDefaultBPictureCount, 0)));
    ctx->color_primaries = static_cast<AVColorPrimaries>(
        av_primaries(output_type->get_uint32(guids::kMtVideoPrimaries).value_or(0)));
    ctx->color_trc = static_cast<AVColorTransferCharacteristic>(
        av_transfer(output_type->get_uint32(guids::kMtTransferFunction).value_or(0)));
    ctx->colorspace = static_cast<AVColorSpace>(
        av_matrix(output_type->get_uint32(guids::kMtYuvMatrix).value_or(0)));
    ctx->color_range = static_cast<AVColorRange>(
        av_range(output_type->get_uint32(guids::kMtVideoNominalRange).value_or(0)));
    bool low_latency = value_or(guids::kAvLowLatencyMode, 0) != 0 ||
                       value_or(guids::kAvEncCommonLowLatency, 0) != 0;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", encoder.hevc ? kX265Preset : kX264Preset, 0);
    if (low_latency) {
      av_dict_set(&options, "tune", "zerolatency", 0);
    }
    av_dict_set(&options, "forced-idr", "1", 0);
    if (encoder.hevc) {
      av_dict_set(&options, "x265-params", "log-level=error", 0);
    } else if (output_type->get_uint32(guids::kMtMpeg2Profile).value_or(0) == kH264ProfileHigh) {
      // The fastest preset leaves out CABAC and the 8x8 transform, which
      // would make the stream Baseline; a High profile asked for stays High.
      av_dict_set(&options, "x264-params", "cabac=1:8x8dct=1", 0);
    }
    // avcodec_open2 takes out the options it used and leaves the rest in the dictionary, so it has
    // to be freed on success and on failure alike.
    int opened = avcodec_open2(ctx, codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
      close_codec();
      return std::unexpected(Error{win32::kEFail});
    }
    // av_frame_get_buffer works out the planes from format and size, so these must be set first.
    // The frame is reused for each input until the codec closes.
    frame = av_frame_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = ctx->width;
    frame->height = ctx->height;
    if (av_frame_get_buffer(frame, 0) < 0) {
      close_codec();
      return std::unexpected(Error{win32::kEOutOfMemory});
    }
    packet = av_packet_alloc();
    return {};
  }

  // Moves finished packets into ready until the codec has no more for now or has been fully
  // drained; both end the loop. One input may yield no packet or several. An asynchronous
  // transform queues one HaveOutput event per packet, so events and packets stay in step.
  void collect_packets() {
    while (avcodec_receive_packet(ctx, packet) == 0) {
      Packet out;
      // The bytes are copied because av_packet_unref releases the packet's data before the next
      // receive.
      out.bytes.assign(packet->data, packet->data + packet->size);
      out.pts = packet->pts;
      out.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      av_packet_unref(packet);
      shape(out);
      ready.push_back(std::move(out));
      if (asynchronous()) {
        events.push_back({kMeTransformHaveOutput, 0});
      }
    }
  }

  // Applies the output scripts to one access unit.
  void shape(Packet& out) {
    const auto& script = encoder.script;
    if (script.parameter_sets_once) {
      // The first key packet keeps its parameter sets and sets the flag; later packets lose
      // theirs. flush does not clear the flag, so this also holds for the codec opened after a
      // drain.
      if (parameter_sets_sent) {
        out.bytes = strip_parameter_sets(encoder.hevc, out.bytes);
      } else if (out.key) {
        parameter_sets_sent = true;
      }
    }
    // Must come after the stripping, which finds units by their start codes; the length prefixes
    // replace those.
    if (script.length_prefixed_output) {
      out.bytes = length_prefixed(out.bytes, script.bad_length_prefixes);
    }
  }

  // Copies one NV12 picture into frame, from a texture or from system memory. The two branches
  // only settle base and pitch; the copy below is common to both. The codec must be open, since
  // the expected size comes from ctx.
  std::expected<void, Error> read_frame(const Sample& sample) {
    const int width = ctx->width;
    const int height = ctx->height;
    auto buffer = sample.get_buffer_by_index(0);
    if (!buffer) {
      return std::unexpected(buffer.error());
    }
    const std::uint8_t* base = nullptr;
    std::size_t pitch = static_cast<std::size_t>(width);
    std::shared_ptr<d3d11::Texture2D> texture;
    std::shared_ptr<MediaBuffer> locked;
    // A buffer backed by a texture is read through the texture's storage with its own pitch, which
    // may exceed the width. Format and size must match exactly, as nothing here converts or
    // scales.
    if (auto dxgi = (*buffer)->query_dxgi_buffer()) {
      auto resource = (*dxgi)->get_resource();
      if (!resource || !encoder.d3d11_aware) {
        return std::unexpected(Error{kMfEUnsupportedD3dType});
      }
      texture = *resource;
      const auto& desc = texture->desc();
      if (desc.format != d3d11::kFormatNv12 || desc.width != static_cast<std::uint32_t>(width) ||
          desc.height != static_cast<std::uint32_t>(height)) {
        return std::unexpected(Error{kMfEInvalidType});
      }
      base = texture->storage().data();
      pitch = texture->pitch();
    } else {
      // System memory is taken as tightly packed, with the pitch equal to the width. The buffer
      // stays locked until the rows are copied, because base points into it.
      locked = *buffer;
      auto view = locked->lock();
      if (!view) {
        return std::unexpected(view.error());
      }
      // A full luma plane plus half as much chroma: 1920 * 1080 * 3 / 2 = 3,110,400 bytes. A
      // shorter buffer would be read past its end.
      std::size_t need = static_cast<std::size_t>(width) * height * 3 / 2;
      if (view->current_length < need) {
        (void)locked->unlock();
        return std::unexpected(Error{win32::kEInvalidArg});
      }
      base = view->data;
      std::lock_guard lock(g_last_input_mutex);
      g_last_input.assign(view->data, view->data + view->current_length);
    }
    // The codec may still hold a reference to the previous picture in this frame. This call then
    // gives the frame a buffer of its own, so the new picture does not overwrite one still being
    // encoded. It can change frame->data, which is why the plane pointers are taken afterwards.
    if (av_frame_make_writable(frame) < 0) {
      return std::unexpected(Error{win32::kEOutOfMemory});
    }
    // Copied row by row because the source pitch and the frame's linesize may both differ from the
    // width and from each other.
    for (int row = 0; row < height; ++row) {
      std::memcpy(frame->data[0] + static_cast<std::size_t>(row) * frame->linesize[0],
                  base + row * pitch, static_cast<std::size_t>(width));
    }
    // The interleaved chroma follows the luma rows, padding included: with pitch 2048 and height
    // 1080 it starts at byte 2,211,840.
    const std::uint8_t* chroma = base + static_cast<std::size_t>(height) * pitch;
    const bool interleaved = frame->format == AV_PIX_FMT_NV12;
    for (int row = 0; row < height / 2; ++row) {
      const std::uint8_t* uv = chroma + row * pitch;
      std::uint8_t* u = frame->data[1] + static_cast<std::size_t>(row) * frame->linesize[1];
      if (interleaved) {
        std::memcpy(u, uv, static_cast<std::size_t>(width / 2) * 2);
        continue;
      }
      std::uint8_t* v = frame->data[2] + static_cast<std::size_t>(row) * frame->linesize[2];
      // libx265 wants separate planes, so the pairs U0 V0 U1 V1 are split: bytes 0 and 1 go to
      // u[0] and v[0], bytes 2 and 3 to u[1] and v[1].
      for (int col = 0; col < width / 2; ++col) {
        u[col] = uv[2 * col];
        v[col] = uv[2 * col + 1];
      }
    }
    if (locked) {
      (void)locked->unlock();
    }
    return {};
  }

  // Encodes one sample and collects whatever packets that releases. A sample without a time is
  // refused before the codec opens. Opening late lets codec API values set after the media types
  // still count for the first picture.
  std::expected<void, Error> encode(const std::shared_ptr<Sample>& sample) {
    auto time = sample->get_sample_time();
    if (!time) {
      return std::unexpected(time.error());
    }
    if (!ctx) {
      if (auto opened = open_codec(); !opened) {
        return opened;
      }
    }
    if (auto read = read_frame(*sample); !read) {
      return read;
    }
    durations[*time] = sample->get_sample_duration().value_or(0);
    frame->pts = *time;
    // NONE leaves the choice of picture type to the encoder. The request is cleared after
    // read_frame has succeeded, so a sample that cannot be read leaves it pending for the next
    // one.
    frame->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    force_key = false;
    if (avcodec_send_frame(ctx, frame) < 0) {
      return std::unexpected(Error{win32::kEFail});
    }
    collect_packets();
    return {};
  }

  // End of a segment: everything out, and a fresh encoder for the next one
  // (libx264 and libx265 cannot go on after a flush).
  void flush() {
    if (ctx) {
      // A null frame tells the codec that no more input comes, so it releases the pictures it held
      // back for lookahead or reordering. collect_packets must run before the codec is closed, or
      // those would be lost. Packets already in ready stay there for process_output.
      avcodec_send_frame(ctx, nullptr);
      collect_packets();
      close_codec();
    }
  }

  // Tops the open requests up to wanted; it does not add that many. With one open and wanted at 2,
  // it queues one event. If the script forbids requests, requests_out stays 0 and an asynchronous
  // process_input answers MF_E_NOTACCEPTING.
  void request_input(std::uint32_t wanted) {
    if (encoder.script.never_request_input) {
      return;
    }
    while (requests_out < wanted) {
      events.push_back({kMeTransformNeedInput, 0});
      ++requests_out;
    }
  }
};

std::shared_ptr<Transform> make_encoder_transform(const sim::Encoder& encoder) {
  auto impl = std::make_unique<Transform::Impl>();
  impl->encoder = encoder;
  impl->stream_changes_left = encoder.script.stream_changes;
  if (encoder.asynchronous) {
    impl->attributes->set_uint32(guids::kTransformAsync, 1);
  }
  if (encoder.d3d11_aware) {
    impl->attributes->set_uint32(guids::kSaD3d11Aware, 1);
  }
  // The constructor is private, so std::make_shared cannot call it. The transform must be owned by
  // a shared_ptr because the query methods use shared_from_this.
  return std::shared_ptr<Transform>(new Transform(std::move(impl)));
}

Transform::Transform(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transform::~Transform() = default;

// Releases the codec at once, as callers may hold references to the transform for much longer.
// Queued packets and events remain, but process_output and get_event_no_wait test the flag before
// they reach them.
void Transform::shut_down() {
  impl_->shut = true;
  impl_->close_codec();
}

std::expected<std::shared_ptr<Attributes>, Error> Transform::get_attributes() {
  if (auto code = impl_->encoder.script.get_attributes_failure) {
    return std::unexpected(Error{*code});
  }
  // Hands out the live object, not a copy: the caller unlocks an asynchronous transform by setting
  // an attribute on it, which locked_async then reads.
  return impl_->attributes;
}

std::expected<std::shared_ptr<CodecApi>, Error> Transform::query_codec_api() {
  if (impl_->encoder.script.no_codec_api) {
    return std::unexpected(Error{win32::kENoInterface});
  }
  // The returned pointer shares ownership with the transform, so holding just this interface keeps
  // the whole transform alive.
  return std::shared_ptr<CodecApi>(shared_from_this(), static_cast<CodecApi*>(this));
}

std::expected<std::shared_ptr<MediaEventGenerator>, Error> Transform::query_event_generator() {
  if (!impl_->asynchronous()) {
    return std::unexpected(Error{win32::kENoInterface});
  }
  return std::shared_ptr<MediaEventGenerator>(shared_from_this(),
                                              static_cast<MediaEventGenerator*>(this));
}

namespace {

// An asynchronous transform stays locked until its client sets the unlock attribute to a non-zero
// value. Messages, input and output are refused until then; the media types can be set while it is
// locked.
bool locked_async(const Transform::Impl& impl) {
  return impl.asynchronous() &&
         impl.attributes->get_uint32(guids::kTransformAsyncUnlock).value_or(0) == 0;
}

}  // namespace

std::expected<void, Error> Transform::process_message(Message message,
                                                      std::shared_ptr<DxgiDeviceManager> manager) {
  auto& impl = *impl_;
  const auto& script = impl.encoder.script;
  if (impl.shut) {
    return std::unexpected(Error{kMfEShutdown});
  }
  if (locked_async(impl)) {
    return std::unexpected(Error{kMfETransformAsyncLocked});
  }
  switch (message) {
    case Message::SetD3dManager:
      if (script.set_d3d_manager_failure) {
        return std::unexpected(Error{*script.set_d3d_manager_failure});
      }
      if (!impl.encoder.d3d11_aware) {
        return std::unexpected(Error{win32::kENotImpl});
      }
      impl.manager = std::move(manager);
      return {};
    case Message::NotifyBeginStreaming:
      if (script.begin_streaming_failure) {
        return std::unexpected(Error{*script.begin_streaming_failure});
      }
      impl.streaming = true;
      return {};
    case Message::NotifyStartOfStream:
      // A new stream starts with a key frame.
      impl.force_key = impl.ctx != nullptr;
      if (impl.asynchronous()) {
        impl.request_input(2);
      }
      return {};
    case Message::CommandDrain:
      // The order of events matters here: flush queues HaveOutput for the remaining packets first,
      // then comes DrainComplete, then the requests for the next segment. A client that reads in
      // order knows at DrainComplete that it has heard of all the output.
      impl.flush();
      if (impl.asynchronous()) {
        impl.events.push_back({kMeTransformDrainComplete, 0});
        impl.requests_out = 0;
        impl.request_input(2);
      }
      return {};
    case Message::NotifyEndOfStream:
    case Message::NotifyEndStreaming:
      // Neither message flushes. Pictures still inside the codec come out through CommandDrain.
      return {};
  }
  return std::unexpected(Error{win32::kEInvalidArg});
}

namespace {

// The checks common to both directions: the major type is video, and width and height, the two
// halves of the frame size, are both non-zero.
std::expected<void, Error> check_video_type(const MediaType& type) {
  auto major = type.get_guid(guids::kMtMajorType);
  auto size = type.get_uint64(guids::kMtFrameSize);
  if (!major || *major != guids::kMediaTypeVideo || !size || (*size >> 32) == 0 ||
      (*size & 0xFFFFFFFF) == 0) {
    return std::unexpected(Error{kMfEInvalidType});
  }
  return {};
}

// Returns a private copy of the type with the scripted changes for one direction: a script with a
// value overwrites the attribute, one without deletes it. For the output type the changed
// attributes are also what open_codec reads, so they reach the encoded stream as well as the
// caller.
std::shared_ptr<MediaType> read_back(const MediaType& type,
                                     const std::vector<sim::ColorReadBack>& scripts, bool input) {
  auto copy = std::make_shared<MediaType>();
  type.copy_all_items(*copy);
  for (const auto& script : scripts) {
    if (script.input != input) {
      continue;
    }
    if (script.value) {
      copy->set_uint32(script.key, *script.value);
    } else {
      copy->delete_item(script.key);
    }
  }
  return copy;
}

}  // namespace

std::expected<void, Error> Transform::set_output_type(std::uint32_t stream, const MediaType& type,
                                                      std::uint32_t /*flags*/) {
  auto& impl = *impl_;
  const auto& script = impl.encoder.script;
  if (impl.shut) {
    return std::unexpected(Error{kMfEShutdown});
  }
  if (stream != 0) {
    return std::unexpected(Error{win32::hresult(0xC00D36B3)});  // MF_E_INVALIDSTREAMNUMBER
  }
  if (auto valid = check_video_type(type); !valid) {
    return valid;
  }
  auto subtype = type.get_guid(guids::kMtSubtype);
  // Each codec has two accepted subtypes, the elementary stream one and the plain one, and a
  // script can refuse either, so a caller may have to try the other.
  const Guid es = impl.encoder.hevc ? guids::kFormatHevcEs : guids::kFormatH264Es;
  const Guid plain = impl.encoder.hevc ? guids::kFormatHevc : guids::kFormatH264;
  if (!subtype || (*subtype != es && *subtype != plain) ||
      (*subtype == es && script.refuse_es_subtype) ||
      (*subtype == plain && script.refuse_plain_subtype)) {
    return std::unexpected(Error{kMfEInvalidType});
  }
  // An open codec keeps the settings it was opened with; the new type is read when the next one
  // opens. Clearing type_needed completes a stream change, and the waiting packet can be
  // delivered.
  impl.output_type = read_back(type, script.color_read_back, false);
  impl.type_needed = false;
  return {};
}

std::expected<void, Error> Transform::set_input_type(std::uint32_t stream, const MediaType& type,
                                                     std::uint32_t /*flags*/) {
  auto& impl = *impl_;
  if (impl.shut) {
    return std::unexpected(Error{kMfEShutdown});
  }
  if (stream != 0) {
    return std::unexpected(Error{win32::hresult(0xC00D36B3)});
  }
  // The output type comes first because the input's frame size is compared with it below; the
  // transform does not scale.
  if (!impl.output_type) {
    return std::unexpected(Error{kMfETransformTypeNotSet});
  }
  if (auto valid = check_video_type(type); !valid) {
    return valid;
  }
  auto subtype = type.get_guid(guids::kMtSubtype);
  if (!subtype || *subtype != guids::kFormatNv12 ||
      type.get_uint64(guids::kMtFrameSize) != impl.output_type->get_uint64(guids::kMtFrameSize)) {
    return std::unexpected(Error{kMfEInvalidType});
  }
  impl.input_type = read_back(type, impl.encoder.script.color_read_back, true);
  return {};
}

std::expected<std::shared_ptr<MediaType>, Error> Transform::get_output_current_type(
    std::uint32_t stream) const {
  if (stream != 0 || !impl_->output_type) {
    return std::unexpected(Error{kMfETransformTypeNotSet});
  }
  // The caller gets a copy, so editing it does not alter the negotiated type.
  auto copy = std::make_shared<MediaType>();
  impl_->output_type->copy_all_items(*copy);
  return copy;
}

std::expected<std::shared_ptr<MediaType>, Error> Transform::get_input_current_type(
    std::uint32_t stream) const {
  if (stream != 0 || !impl_->input_type) {
    return std::unexpected(Error{kMfETransformTypeNotSet});
  }
  auto copy = std::make_shared<MediaType>();
  impl_->input_type->copy_all_items(*copy);
  return copy;
}

std::expected<OutputStreamInfo, Error> Transform::get_output_stream_info(
    std::uint32_t stream) const {
  const auto& impl = *impl_;
  if (stream != 0 || !impl.output_type) {
    return std::unexpected(Error{kMfETransformTypeNotSet});
  }
  OutputStreamInfo info;
  info.flags = impl.asynchronous() ? kOutputStreamProvidesSamples : 0;
  std::uint64_t size = impl.output_type->get_uint64(guids::kMtFrameSize).value_or(0);
  // Without a scripted size, this is the size of an uncompressed NV12 picture, 3,110,400 bytes for
  // 1920x1080. The product is formed in 64 bits and narrowed at the end. A caller with too small a
  // buffer gets MF_E_BUFFERTOOSMALL from process_output.
  info.size = impl.encoder.script.output_buffer_size != 0
                  ? impl.encoder.script.output_buffer_size
                  : static_cast<std::uint32_t>((size >> 32) * (size & 0xFFFFFFFF) * 3 / 2);
  return info;
}

std::expected<void, Error> Transform::process_input(std::uint32_t stream,
                                                    const std::shared_ptr<Sample>& sample,
                                                    std::uint32_t /*flags*/) {
  auto& impl = *impl_;
  const auto& script = impl.encoder.script;
  if (impl.shut) {
    return std::unexpected(Error{kMfEShutdown});
  }
  if (locked_async(impl)) {
    return std::unexpected(Error{kMfETransformAsyncLocked});
  }
  if (stream != 0 || !sample) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  if (!impl.input_type || !impl.output_type) {
    return std::unexpected(Error{kMfETransformTypeNotSet});
  }
  // The two modes limit input differently. An asynchronous transform takes a sample for each
  // request it has issued; a synchronous one takes samples until a packet is ready, which must be
  // collected first.
  if (impl.asynchronous() ? impl.requests_out == 0 : !impl.ready.empty()) {
    return std::unexpected(Error{kMfENotAccepting});
  }
  if (impl.asynchronous()) {
    --impl.requests_out;
  }
  // The scripted error event is queued once per transform, and the sample is still processed after
  // it.
  if (script.me_error_status && !impl.me_error_sent && impl.asynchronous()) {
    impl.me_error_sent = true;
    impl.events.push_back({kMeError, *script.me_error_status});
  }
  // A transform that holds output back still copies its input, so the
  // sample goes back to its allocator.
  if (script.hold_output) {
  } else if (auto encoded = impl.encode(sample); !encoded) {
    return encoded;
  }
  if (impl.asynchronous()) {
    // Replaces the request just used, so that two are open again. Any HaveOutput events from this
    // sample are already queued ahead of the new request.
    impl.request_input(2);
  }
  return {};
}

std::expected<void, Error> Transform::process_output(std::uint32_t /*flags*/,
                                                     OutputDataBuffer& buffer) {
  auto& impl = *impl_;
  // Counted before the checks, so refused calls count too.
  g_process_output_calls.fetch_add(1);
  if (impl.shut) {
    return std::unexpected(Error{kMfEShutdown});
  }
  if (locked_async(impl)) {
    return std::unexpected(Error{kMfETransformAsyncLocked});
  }
  if (impl.type_needed) {
    return std::unexpected(Error{kMfETransformTypeNotSet});
  }
  if (impl.ready.empty()) {
    return std::unexpected(Error{kMfETransformNeedMoreInput});
  }
  // Reached only with a packet ready, which stays in the queue. With one change scripted, the
  // first call returns STREAM_CHANGE, further calls return TYPE_NOT_SET until set_output_type, and
  // the call after that delivers the packet.
  if (impl.stream_changes_left > 0) {
    --impl.stream_changes_left;
    impl.type_needed = true;
    return std::unexpected(Error{kMfETransformStreamChange});
  }
  // A reference into the queue, valid until pop_front at the end. As the packet is removed last, a
  // failure such as a buffer that is too small leaves it in place for another try.
  Packet& packet = impl.ready.front();
  std::shared_ptr<Sample> sample;
  if (impl.asynchronous()) {
    sample = std::make_shared<Sample>();
    auto bytes = std::make_shared<MediaBuffer>(static_cast<std::uint32_t>(packet.bytes.size()));
    sample->add_buffer(bytes);
  } else {
    sample = buffer.sample;
    if (!sample || sample->buffer_count() == 0) {
      return std::unexpected(Error{win32::kEInvalidArg});
    }
  }
  auto target = sample->get_buffer_by_index(0);
  auto view = (*target)->lock();
  if (!view) {
    return std::unexpected(view.error());
  }
  if (view->max_length < packet.bytes.size()) {
    (void)(*target)->unlock();
    return std::unexpected(Error{kMfEBufferTooSmall});
  }
  std::memcpy(view->data, packet.bytes.data(), packet.bytes.size());
  (void)(*target)->unlock();
  (void)(*target)->set_current_length(static_cast<std::uint32_t>(packet.bytes.size()));
  // The scripted offset changes just the time the caller sees. The duration is looked up by the
  // encoder's pts, which equals the input sample's time.
  sample->set_sample_time(packet.pts + impl.encoder.script.retimestamp_offset);
  auto duration = impl.durations.find(packet.pts);
  if (duration != impl.durations.end()) {
    sample->set_sample_duration(duration->second);
    impl.durations.erase(duration);
  }
  sample->set_uint32(guids::kSampleCleanPoint, packet.key ? 1 : 0);
  impl.ready.pop_front();
  buffer.sample = std::move(sample);
  return {};
}

std::expected<void, Error> Transform::set_value(const Guid& property, const CodecValue& value) {
  const auto& refused = impl_->encoder.script.refused_codec_settings;
  if (std::find(refused.begin(), refused.end(), property) != refused.end()) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  // A one-time command, not a setting: it goes to force_key and is not stored, so get_value does
  // not find it. A value of 0 withdraws a request still pending.
  if (property == guids::kAvEncVideoForceKeyFrame) {
    impl_->force_key = value.value != 0;
    return {};
  }
  impl_->codec_values[property] = value;
  return {};
}

std::expected<CodecValue, Error> Transform::get_value(const Guid& property) const {
  auto it = impl_->codec_values.find(property);
  if (it == impl_->codec_values.end()) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  return it->second;
}

std::expected<MediaEvent, Error> Transform::get_event_no_wait() {
  auto& impl = *impl_;
  if (impl.shut) {
    return std::unexpected(Error{kMfEShutdown});
  }
  if (impl.events.empty()) {
    return std::unexpected(Error{kMfENoEventsAvailable});
  }
  // Events leave in the order they were queued. Taking a NeedInput event does not use up the
  // request; process_input does that.
  MediaEvent event = impl.events.front();
  impl.events.pop_front();
  return event;
}

void reset_transform_counters() {
  g_process_output_calls = 0;
  std::lock_guard lock(g_last_input_mutex);
  g_last_input.clear();
}

}  // namespace torvex::platform::media_foundation

namespace torvex::platform::sim::media_foundation {

std::uint64_t process_output_calls() {
  return platform::media_foundation::g_process_output_calls.load();
}

// Returns a copy made under the lock. Texture input does not pass through here, so after such a
// sample the bytes of the last system-memory one are still returned.
std::vector<std::uint8_t> last_memory_input() {
  std::lock_guard lock(platform::media_foundation::g_last_input_mutex);
  return platform::media_foundation::g_last_input;
}

}  // namespace torvex::platform::sim::media_foundation
