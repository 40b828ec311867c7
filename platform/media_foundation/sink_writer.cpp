// The sink writer: NV12 scaled to the encoder's size with libswscale and
// encoded by one of the machine's H.264 transforms, PCM encoded by the AAC
// transform, both muxed into MP4 by libavformat (movie box last, as the
// platform writes it). The header waits for the first video access unit,
// whose parameter sets become the track's configuration. Written samples
// queue for one worker thread, which encodes and muxes them in order.

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/media_foundation/aac_encoder.h"
#include "platform/media_foundation/faults.h"
#include "platform/media_foundation/guids.h"
#include "platform/media_foundation/source_reader.h"
#include "platform/media_foundation/transform.h"
#include "platform/win32/wide.h"

namespace torvex::platform::media_foundation {

namespace sim = platform::sim::media_foundation;

namespace {

// Sample times count units of 100 ns, so 10,000,000 of them make one second. `mux` converts from
// this base to each stream's own: 333,333 units become 3,000 ticks of a 1/90,000 time base.
constexpr AVRational kHns{1, 10'000'000};

// The frame size attribute packs the width into the upper 32 bits and the height into the lower
// 32. A missing attribute comes back as 0 by 0, which both `add_stream` and `set_input_media_type`
// refuse.
std::pair<std::uint32_t, std::uint32_t> size_of(const MediaType& type) {
  const std::uint64_t size = type.get_uint64(guids::kMtFrameSize).value_or(0);
  return {static_cast<std::uint32_t>(size >> 32), static_cast<std::uint32_t>(size)};
}

// Annex-B parameter sets (SPS and PPS) of an access unit, start codes kept.
std::vector<std::uint8_t> parameter_sets(const std::vector<std::uint8_t>& unit) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  // Returns the index of the next three-byte start code, or the unit's size when there is none.
  // Testing `k + 3 <= size` rather than subtracting from the size keeps units shorter than three
  // bytes from wrapping round.
  auto next_start = [&](std::size_t from) {
    for (std::size_t k = from; k + 3 <= unit.size(); ++k) {
      if (unit[k] == 0 && unit[k + 1] == 0 && unit[k + 2] == 1) return k;
    }
    return unit.size();
  };
  i = next_start(0);
  while (i < unit.size()) {
    const std::size_t payload = i + 3;
    std::size_t end = next_start(payload);
    // A four-byte start code is found at its second byte, so its leading zero still sits at the
    // end of the unit before it. Trimming trailing zeros removes it; a NAL unit itself does not
    // end in a zero byte.
    std::size_t stop = end;
    while (stop > payload && unit[stop - 1] == 0) --stop;
    // The low five bits of the first byte hold the NAL type: 0x67 & 0x1F is 7, a sequence
    // parameter set, and 0x68 gives 8, a picture parameter set. A start code with nothing behind
    // it counts as type 0 and is passed over.
    const int kind = payload < unit.size() ? (unit[payload] & 0x1F) : 0;
    if (kind == 7 || kind == 8) {
      // Each set goes out behind a four-byte start code, whichever length it had in the unit.
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(payload),
                 unit.begin() + static_cast<std::ptrdiff_t>(stop));
    }
    i = end;
  }
  return out;
}

// Wraps memory the caller owns as a reference-counted buffer, so the scaler
// reads and writes it in place.
AVBufferRef* borrowed(std::uint8_t* data, std::size_t size) {
  // The free callback does nothing, so dropping the last reference leaves the memory with its
  // owner, who must keep it alive until the scaler is done. A target frame without a buffer would
  // make `sws_scale_frame` allocate a picture of its own and leave the caller's memory unwritten.
  return av_buffer_create(data, size, [](void*, std::uint8_t*) {}, nullptr, 0);
}

// Only `width` bytes of each row are written, so padding up to `to_pitch` keeps what it held
// before. Row offsets are computed as `size_t`, so they do not wrap at 32 bits.
void copy_rows(const std::uint8_t* from, std::uint32_t from_pitch, std::uint8_t* to,
               std::uint32_t to_pitch, std::uint32_t width, std::uint32_t rows) {
  for (std::uint32_t row = 0; row < rows; ++row) {
    std::memcpy(to + std::size_t{row} * to_pitch, from + std::size_t{row} * from_pitch, width);
  }
}

// NV12 to NV12 at another size, the rows shared out over slice threads.
class Nv12Scaler {
 public:
  ~Nv12Scaler() { sws_freeContext(context_); }

  // Keeps the context while all four sizes stay the same, as setting one up for every frame would
  // be costly. The context works only for the sizes it was initialised with, so a change of any of
  // them builds a new one.
  bool prepare(int in_width, int in_height, int out_width, int out_height) {
    if (context_ && in_width == in_width_ && in_height == in_height_ && out_width == out_width_ &&
        out_height == out_height_) {
      return true;
    }
    sws_freeContext(context_);
    context_ = sws_alloc_context();
    if (!context_) return false;
    av_opt_set_int(context_, "srcw", in_width, 0);
    av_opt_set_int(context_, "srch", in_height, 0);
    av_opt_set_int(context_, "src_format", AV_PIX_FMT_NV12, 0);
    av_opt_set_int(context_, "dstw", out_width, 0);
    av_opt_set_int(context_, "dsth", out_height, 0);
    av_opt_set_int(context_, "dst_format", AV_PIX_FMT_NV12, 0);
    av_opt_set_int(context_, "sws_flags", SWS_BICUBIC, 0);
    // Zero lets libswscale pick the number of slice threads. The context is built through options
    // because `sws_getContext` has no parameter for threads.
    av_opt_set_int(context_, "threads", 0, 0);
    if (sws_init_context(context_, nullptr, nullptr) < 0) {
      sws_freeContext(context_);
      // With the pointer null the next call tries again, even for the same sizes. The saved sizes
      // are updated only after success, so they describe a working context whenever there is one.
      context_ = nullptr;
      return false;
    }
    in_width_ = in_width;
    in_height_ = in_height;
    out_width_ = out_width;
    out_height_ = out_height;
    return true;
  }

  /// Planes are luma then interleaved chroma, each with its own row pitch.
  bool scale(std::uint8_t* const in[2], int in_pitch, std::size_t in_size,
             std::uint8_t* const out[2], int out_pitch, std::size_t out_size) {
    // Needs a successful `prepare` first, since the frame sizes come from the ones saved there.
    // The frames are only descriptions of the caller's planes; freeing them drops the borrowed
    // buffer references and leaves the pixels alone.
    AVFrame* source = av_frame_alloc();
    AVFrame* target = av_frame_alloc();
    bool scaled = false;
    if (source && target) {
      fill(*source, in, in_pitch, in_width_, in_height_, in_size);
      fill(*target, out, out_pitch, out_width_, out_height_, out_size);
      // Wrapping the memory can itself fail and leave `buf[0]` null, so both are checked before
      // the scaler runs.
      scaled = source->buf[0] && target->buf[0] && sws_scale_frame(context_, target, source) >= 0;
    }
    av_frame_free(&source);
    av_frame_free(&target);
    return scaled;
  }

 private:
  // One buffer reference covers both planes, so the chroma plane must lie inside the `size` bytes
  // that start at `planes[0]`. For NV12 both planes have the same pitch, because a chroma row
  // holds half as many samples in interleaved pairs.
  static void fill(AVFrame& frame, std::uint8_t* const planes[2], int pitch, int width, int height,
                   std::size_t size) {
    frame.format = AV_PIX_FMT_NV12;
    frame.width = width;
    frame.height = height;
    frame.data[0] = planes[0];
    frame.data[1] = planes[1];
    frame.linesize[0] = pitch;
    frame.linesize[1] = pitch;
    frame.buf[0] = borrowed(planes[0], size);
  }

  SwsContext* context_ = nullptr;
  int in_width_ = 0, in_height_ = 0, out_width_ = 0, out_height_ = 0;
};

}  // namespace

// The stream settings are filled in before writing begins. From then on the video encoder,
// `scaler`, `held` and `muxer` are touched by the worker, while the AAC transform stays on the
// thread that calls `write_sample`.
struct SinkWriter::State {
  // One encoded access unit with its time and duration in 100 ns units. It has no separate
  // decoding time: `mux` uses `pts` for both, so a stream's units must arrive in presentation
  // order.
  struct Pending {
    int stream = 0;
    std::vector<std::uint8_t> bytes;
    std::int64_t pts = 0;
    std::int64_t duration = 0;
    bool key = false;
  };

  sim::SinkWriterScript script;
  bool hardware_allowed = false;
  std::string path;
  // Video.
  std::shared_ptr<MediaType> video_output;
  std::shared_ptr<Transform> encoder;
  sim::Encoder encoder_info;
  // `in_stride` is the distance in bytes between rows and may exceed the width. `in_width` stays 0
  // until an input type is given, which is how `begin_writing` notices that none was.
  std::uint32_t in_width = 0, in_height = 0, in_stride = 0;
  std::uint32_t out_width = 0, out_height = 0;
  // The requested output size rounded up to even numbers, so 1279 by 719 is coded as 1280 by 720.
  // Frames for the encoder are laid out at this size, while the picture is scaled to `out_width`
  // by `out_height`.
  std::uint32_t coded_width = 0, coded_height = 0;
  Nv12Scaler scaler;
  // Position of the stream in the muxer, assigned by `write_header`. It can differ from the
  // writer's own numbering: audio is stream 1 to callers, but index 0 in a file without video.
  int video_index = -1;
  // Audio.
  std::shared_ptr<MediaType> audio_output;
  std::shared_ptr<AacEncoderTransform> aac;
  int audio_index = -1;
  std::uint32_t audio_rate = 0, audio_channels = 0;
  // Output.
  AVFormatContext* muxer = nullptr;
  bool header_written = false;
  bool writing = false;
  bool finalized = false;
  // Units waiting to be muxed, oldest first. Audio gathers here until the header exists; after
  // that, `emit` empties the queue on each successful call.
  std::deque<Pending> held;
  // Buffers filled again for every frame once their last user let go: the
  // scaled picture and each stream's output.
  std::shared_ptr<MediaBuffer> scaled;
  // Entry 0 is for video and entry 1 for audio. While the worker runs it uses only the first and
  // the calling thread only the second, so neither needs a lock.
  std::shared_ptr<MediaBuffer> output_buffers[2];

  // The kept buffer is used again only if nobody else holds it, its capacity matches exactly and
  // it can be locked. Otherwise a new one takes its place, and a transform still reading the old
  // one keeps that alive through its own reference.
  static std::shared_ptr<MediaBuffer> reusable(std::shared_ptr<MediaBuffer>& kept,
                                               std::uint32_t length) {
    if (kept && kept.use_count() == 1 && kept->max_length() == length && kept->lock()) {
      (void)kept->unlock();
      return kept;
    }
    kept = std::make_shared<MediaBuffer>(length);
    return kept;
  }

  // The worker must be gone before the muxer is freed, because a running job may still write to
  // it. Stopping without `finish` drops queued jobs but waits for the one in progress. After a
  // successful `finalize` the thread is joined and `pb` is null, so those steps do nothing.
  ~State() {
    (void)stop_worker(false);
    if (muxer) {
      if (muxer->pb) avio_closep(&muxer->pb);
      avformat_free_context(muxer);
    }
  }

  // Naming the "mp4" format makes the container independent of the path's extension. If opening
  // the file fails, `muxer` stays allocated and the destructor frees it.
  std::expected<void, Error> open_muxer() {
    if (avformat_alloc_output_context2(&muxer, nullptr, "mp4", path.c_str()) < 0 || !muxer) {
      return std::unexpected(Error{win32::kEFail});
    }
    if (avio_open(&muxer->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
      return std::unexpected(Error{win32::hresult(0x80070005)});
    }
    return {};
  }

  // Adds video before audio and records the index each one gets. The codec settings must be
  // complete before `avformat_write_header`, which is why `emit` puts this off until it has a
  // video unit to take the parameter sets from.
  std::expected<void, Error> write_header(const std::vector<std::uint8_t>& first_unit) {
    int next = 0;
    if (video_output) {
      AVStream* stream = avformat_new_stream(muxer, nullptr);
      stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
      stream->codecpar->codec_id = AV_CODEC_ID_H264;
      stream->codecpar->width = static_cast<int>(coded_width);
      stream->codecpar->height = static_cast<int>(coded_height);
      // The rate is packed like the frame size, numerator above denominator: 30000 and 1001 stand
      // for 29.97 frames a second. If either half is zero, the average rate is left unset.
      const std::uint64_t rate = video_output->get_uint64(guids::kMtFrameRate).value_or(0);
      if ((rate >> 32) > 0 && (rate & 0xFFFFFFFF) > 0) {
        stream->avg_frame_rate =
            AVRational{static_cast<int>(rate >> 32), static_cast<int>(rate & 0xFFFFFFFF)};
      }
      // This is a request, as the muxer may choose another time base while writing the header.
      // `mux` therefore reads the base back from the stream for each packet.
      stream->time_base = AVRational{1, 90'000};
      stream->codecpar->color_range = AVCOL_RANGE_MPEG;
      stream->codecpar->color_primaries = AVCOL_PRI_BT709;
      stream->codecpar->color_trc = AVCOL_TRC_BT709;
      stream->codecpar->color_space = AVCOL_SPC_BT709;
      auto sets = parameter_sets(first_unit);
      // `codecpar` owns the extradata and frees it with libavutil's allocator, so it must come
      // from `av_mallocz`. The zeroed padding is there because libavcodec's readers may run past
      // the end; `extradata_size` leaves it out.
      stream->codecpar->extradata =
          static_cast<std::uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(stream->codecpar->extradata, sets.data(), sets.size());
      stream->codecpar->extradata_size = static_cast<int>(sets.size());
      video_index = next++;
    }
    if (audio_output) {
      AVStream* stream = avformat_new_stream(muxer, nullptr);
      stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
      stream->codecpar->codec_id = AV_CODEC_ID_AAC;
      stream->codecpar->sample_rate = static_cast<int>(audio_rate);
      av_channel_layout_default(&stream->codecpar->ch_layout, static_cast<int>(audio_channels));
      stream->codecpar->bit_rate = 160'000;
      // One tick per audio sample, so at 48,000 Hz an AAC unit of 1,024 samples, stored as 213,333
      // units of 100 ns, rounds back to exactly 1,024 ticks.
      stream->time_base = AVRational{1, static_cast<int>(audio_rate)};
      auto current = aac->get_output_current_type(0);
      auto config = (*current)->get_blob(guids::kMtUserData).value_or(std::vector<std::uint8_t>{});
      stream->codecpar->extradata =
          static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(stream->codecpar->extradata, config.data(), config.size());
      stream->codecpar->extradata_size = static_cast<int>(config.size());
      audio_index = next++;
    }
    // The call has more than one success value, so only a negative result is a failure.
    if (avformat_write_header(muxer, nullptr) < 0) {
      return std::unexpected(Error{win32::kEFail});
    }
    header_written = true;
    return {};
  }

  // Needs the header to be written, since the stream indexes and final time bases are set there.
  // The bytes are copied into a packet, so the unit may be destroyed afterwards.
  std::expected<void, Error> mux(Pending& unit) {
    AVStream* stream = muxer->streams[unit.stream == 0 ? video_index : audio_index];
    AVPacket* packet = av_packet_alloc();
    av_new_packet(packet, static_cast<int>(unit.bytes.size()));
    std::memcpy(packet->data, unit.bytes.data(), unit.bytes.size());
    packet->stream_index = stream->index;
    packet->pts = av_rescale_q(unit.pts, kHns, stream->time_base);
    packet->dts = packet->pts;
    packet->duration = av_rescale_q(unit.duration, kHns, stream->time_base);
    if (unit.key) packet->flags |= AV_PKT_FLAG_KEY;
    // `av_write_frame` does not interleave, so packets land in the file in the order of these
    // calls. It does not take over the caller's packet either, so the packet is freed here whether
    // or not the write worked.
    const int written = av_write_frame(muxer, packet);
    av_packet_free(&packet);
    if (written < 0) return std::unexpected(Error{win32::hresult(0x80070070)});  // disk full
    return {};
  }

  // Video units open the file; audio that comes first waits for them.
  std::expected<void, Error> emit(Pending unit) {
    if (!header_written) {
      if (unit.stream != 0 && video_output) {
        held.push_back(std::move(unit));
        return {};
      }
      // Only a video unit carries parameter sets. When there is no video stream, the first audio
      // unit gets here and an empty unit is passed instead.
      if (auto opened = write_header(unit.stream == 0 ? unit.bytes : std::vector<std::uint8_t>{});
          !opened) {
        return opened;
      }
    }
    // The unit joins the back of the queue so that held audio goes first. If A1 and A2 arrive
    // before the first video unit V1, V1 causes the header to be written and the file then
    // receives A1, A2, V1.
    held.push_back(std::move(unit));
    while (!held.empty()) {
      Pending next = std::move(held.front());
      held.pop_front();
      if (auto muxed = mux(next); !muxed) return muxed;
    }
    return {};
  }

  // Moves every access unit the transform has ready into the file, or into
  // `taken` when given.
  template <class Encoder>
  std::expected<void, Error> collect(Encoder& from, int stream, std::uint32_t buffer_size,
                                     std::vector<Pending>* taken = nullptr) {
    // Asks for output until the transform wants more input, which is the normal way out and not an
    // error. One input may therefore yield no unit, one or several.
    while (true) {
      OutputDataBuffer buffer;
      buffer.sample = std::make_shared<Sample>();
      // The sample lives for one turn of the loop and its bytes are copied out below, so the kept
      // buffer is free again on the next turn unless the transform still holds it.
      buffer.sample->add_buffer(reusable(output_buffers[stream == 0 ? 0 : 1], buffer_size));
      auto produced = from.process_output(0, buffer);
      if (!produced) {
        if (produced.error().code == kMfETransformNeedMoreInput) return {};
        return std::unexpected(produced.error());
      }
      auto bytes = buffer.sample->get_buffer_by_index(0);
      auto view = (*bytes)->lock();
      Pending unit;
      unit.stream = stream;
      unit.bytes.assign(view->data, view->data + view->current_length);
      (void)(*bytes)->unlock();
      unit.pts = buffer.sample->get_sample_time().value_or(0);
      unit.duration = buffer.sample->get_sample_duration().value_or(0);
      // Every AAC access unit is a sync sample.
      unit.key =
          stream != 0 || buffer.sample->get_uint32(guids::kSampleCleanPoint).value_or(0) != 0;
      // With `taken` the units are only gathered. The caller's thread needs this while the worker
      // runs, because `emit` touches `held` and the muxer.
      if (taken) {
        taken->push_back(std::move(unit));
      } else if (auto sent = emit(std::move(unit)); !sent) {
        return sent;
      }
    }
  }

  std::expected<void, Error> collect_video() {
    auto info = encoder->get_output_stream_info(0);
    if (!info) return std::unexpected(info.error());
    // The output buffer is at least 65,536 bytes, even if the transform reports a smaller size.
    return collect(*encoder, 0, std::max<std::uint32_t>(info->size, 1 << 16));
  }

  // `write_sample` passes a list so that the worker does the muxing. `finalize` passes none, as
  // the worker has ended by then and the units can go straight to the file.
  std::expected<void, Error> collect_audio(std::vector<Pending>* taken = nullptr) {
    return collect(*aac, 1, 1 << 14, taken);
  }

  std::expected<void, Error> write_video(const std::shared_ptr<MediaBuffer>& contiguous,
                                         std::int64_t time, std::optional<std::int64_t> duration) {
    auto view = contiguous->lock();
    if (!view) return std::unexpected(view.error());
    // The stride is never taken as less than the width. It cannot be zero in the division below,
    // because `begin_writing` demands an input width when there is a video encoder.
    const std::uint32_t stride = std::max(in_stride, in_width);
    const std::uint64_t length = view->current_length;
    // NV12 takes one and a half bytes per pixel, so the allocated rows follow from the length.
    // With a stride of 1920 and 3,133,440 bytes there are 1088 rows, even for a picture 1080 high,
    // and the chroma plane starts after row 1088. Using the picture height instead would read the
    // padding rows as chroma.
    const std::uint32_t rows = static_cast<std::uint32_t>(length * 2 / 3 / stride);
    if (rows < in_height) {
      (void)contiguous->unlock();
      return std::unexpected(Error{win32::kEInvalidArg});
    }
    std::uint8_t* const src_planes[2] = {view->data, view->data + std::size_t{stride} * rows};
    // Both coded sides are even, so this divides exactly: 1280 by 720 gives 1,382,400 bytes.
    const std::uint32_t out_length = coded_width * coded_height * 3 / 2;
    auto out = reusable(scaled, out_length);
    auto out_view = out->lock();
    std::uint8_t* luma = out_view->data;
    std::uint8_t* chroma = out_view->data + std::size_t{coded_width} * coded_height;
    std::uint8_t* const dst_planes[2] = {luma, chroma};
    // Compared with the requested size, not the coded one, so an odd picture of unchanged size is
    // copied rather than stretched into its padding.
    const bool same_size = in_width == out_width && in_height == out_height;
    const bool padded = coded_width != out_width || coded_height != out_height;
    // The picture is filled whole unless it is padded to an even size; one
    // the scaler could not make is black.
    auto clear = [&] {
      // Zero luma with chroma at 128, the neutral value, is black. Zero in the chroma plane would
      // show as green.
      std::memset(luma, 0, std::size_t{coded_width} * coded_height);
      std::memset(chroma, 128, std::size_t{coded_width} * coded_height / 2);
    };
    // Done before the picture is written, because a reused buffer still holds the last frame and
    // the extra row or column is not covered by the copy.
    if (padded) clear();
    if (same_size) {
      // libswscale's same-size NV12 copy leaves out the chroma plane.
      const std::uint32_t chroma_rows = std::min<std::uint32_t>(
          (in_height + 1) / 2, static_cast<std::uint32_t>(length / stride) - rows);
      copy_rows(src_planes[0], stride, luma, coded_width, in_width, in_height);
      // A chroma row holds byte pairs, so an odd width is rounded up: 1279 pixels need 1280 bytes,
      // limited to what the stride holds. The row count is rounded up likewise and limited to the
      // rows left in the buffer after the luma plane.
      copy_rows(src_planes[1], stride, chroma, coded_width, std::min(stride, (in_width + 1) & ~1u),
                chroma_rows);
    } else if (!scaler.prepare(static_cast<int>(in_width), static_cast<int>(in_height),
                               static_cast<int>(out_width), static_cast<int>(out_height)) ||
               !scaler.scale(src_planes, static_cast<int>(stride), length, dst_planes,
                             static_cast<int>(coded_width), out_length)) {
      // A picture that fails to scale is not an error for the caller: the black frame is encoded
      // with the same time, so the video keeps its length.
      if (!padded) clear();
    }
    (void)contiguous->unlock();
    // Scripted behaviour: up to eight chroma rows, which cover sixteen lines of the picture, are
    // zeroed to give a green band at the top.
    if (encoder_info.script.green_top_band) {
      std::memset(chroma, 0,
                  std::size_t{coded_width} * std::min<std::uint32_t>(8, coded_height / 2));
    }
    (void)out->unlock();
    (void)out->set_current_length(out_length);
    auto frame = std::make_shared<Sample>();
    frame->add_buffer(out);
    frame->set_sample_time(time);
    if (duration) frame->set_sample_duration(*duration);
    if (auto fed = encoder->process_input(0, frame, 0); !fed) return fed;
    // Output is collected after each input, so the transform is emptied before it is fed again.
    return collect_video();
  }

  std::expected<void, Error> mux_audio(std::vector<Pending>& units) {
    for (Pending& unit : units) {
      if (auto sent = emit(std::move(unit)); !sent) return sent;
    }
    return {};
  }

  // Video is scaled, encoded and muxed on a thread of the writer's own while
  // the caller reads the next samples; audio is encoded on the caller's
  // thread, beside the video, and muxed by the worker in the order it was
  // written. The caller's thread owns the video encoder, the scaler and the
  // muxer again once the worker is joined.
  struct Job {
    // A set `video` marks a video job, and `work` chooses its path by that. `audio` is used only
    // when `video` is null, and holds units that are already encoded.
    std::shared_ptr<MediaBuffer> video;
    std::vector<Pending> audio;
    std::int64_t time = 0;
    std::optional<std::int64_t> duration;
  };
  // Frames queued ahead of the encoder: enough to ride out an uneven frame,
  // few enough that the reader's pictures come back to it.
  static constexpr std::size_t kQueuedJobs = 3;

  // Guards `jobs`, `job_running`, `stopping` and, while the worker runs, `failure`. One condition
  // variable serves three different waits, for work, for room and for an idle worker, so changes
  // are announced with `notify_all`.
  std::mutex jobs_mutex;
  std::condition_variable jobs_changed;
  std::deque<Job> jobs;
  // True while a job is out of the queue but not finished. Without it, `stop_worker` would take an
  // empty queue to mean that the last sample had been muxed.
  bool job_running = false;
  bool stopping = false;
  // The first error a job ran into. It is never cleared, so later calls to `queue` return it too.
  std::optional<Error> failure;
  std::thread worker;

  std::expected<void, Error> start_worker() {
    try {
      // The constructor of `std::thread` throws when no thread can be started; this turns the
      // exception into an error code.
      worker = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      return std::unexpected(Error{win32::kEOutOfMemory});
    }
    return {};
  }

  void work() {
    pthread_setname_np(pthread_self(), "mf-sink-writer");
    std::unique_lock lock(jobs_mutex);
    while (true) {
      jobs_changed.wait(lock, [&] { return stopping || !jobs.empty(); });
      // Tested before the queue is looked at, so jobs still waiting are abandoned.
      // `stop_worker(true)` waits for them to finish before it sets the flag.
      if (stopping) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      job_running = true;
      // The lock is released during encoding so the caller can go on queueing. The notification
      // below tells it that a place is free as soon as the job is taken, so three jobs can wait
      // while a fourth runs.
      lock.unlock();
      jobs_changed.notify_all();
      std::expected<void, Error> done;
      // An exception leaving the thread's function would end the whole process, so it becomes an
      // error like any other. `std::bad_alloc` is caught first because it is itself a
      // `std::exception`.
      try {
        done = job.video ? write_video(job.video, job.time, job.duration) : mux_audio(job.audio);
      } catch (const std::bad_alloc&) {
        done = std::unexpected(Error{win32::kEOutOfMemory});
      } catch (const std::exception&) {
        done = std::unexpected(Error{win32::kEFail});
      }
      // Lets go of the picture before the job counts as finished and before the next wait.
      // Otherwise an idle worker would keep a buffer the reader could fill again.
      job = {};
      lock.lock();
      job_running = false;
      // Samples queued behind a failed one are dropped, which also lets `stop_worker(true)` see an
      // empty queue. The first error is kept because later ones would hide the cause.
      if (!done && !failure) {
        failure = done.error();
        jobs.clear();
      }
      jobs_changed.notify_all();
    }
  }

  // Waits for room in the queue; the first failure of an earlier sample is
  // this call's answer.
  std::expected<void, Error> queue(Job job) {
    // Blocks the caller while three jobs are waiting, which keeps a fast reader from piling up
    // pictures. A failure ends the wait as well, so the caller does not hang on a queue that is no
    // longer served.
    std::unique_lock lock(jobs_mutex);
    jobs_changed.wait(lock, [&] { return failure || jobs.size() < kQueuedJobs; });
    if (failure) return std::unexpected(*failure);
    jobs.push_back(std::move(job));
    lock.unlock();
    jobs_changed.notify_all();
    return {};
  }

  // Lets the queued samples finish, then ends the thread.
  std::expected<void, Error> stop_worker(bool finish) {
    // Nothing to do if the thread was never started or is already joined, so the destructor can
    // call this again after `finalize`.
    if (!worker.joinable()) return {};
    std::unique_lock lock(jobs_mutex);
    if (finish) jobs_changed.wait(lock, [&] { return jobs.empty() && !job_running; });
    stopping = true;
    lock.unlock();
    jobs_changed.notify_all();
    worker.join();
    // Read without the lock, as the joined worker can no longer change it.
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

SinkWriter::SinkWriter(std::u16string url, std::shared_ptr<Attributes> attributes)
    : url_(std::move(url)), attributes_(std::move(attributes)), state_(std::make_unique<State>()) {
  // The script is copied once here, so setting another one later does not change this writer.
  state_->script = sink_writer_script();
  state_->hardware_allowed =
      attributes_ &&
      attributes_->get_uint32(guids::kReadwriteEnableHardwareTransforms).value_or(0) != 0;
  state_->path = win32::from_wide(url_);
}

SinkWriter::~SinkWriter() = default;

// Video is always stream 0 and audio always stream 1, whatever the order of the calls. There is
// room for one of each: a second stream of the same kind falls through to the invalid type error
// at the end.
std::expected<std::uint32_t, Error> SinkWriter::add_stream(const MediaType& output_type) {
  State& s = *state_;
  if (s.writing) return std::unexpected(Error{kMfEInvalidRequest});
  auto major = output_type.get_guid(guids::kMtMajorType);
  auto subtype = output_type.get_guid(guids::kMtSubtype);
  if (major == guids::kMediaTypeVideo && subtype == guids::kFormatH264 && !s.video_output) {
    auto [w, h] = size_of(output_type);
    if (w == 0 || h == 0) return std::unexpected(Error{kMfEInvalidMediaType});
    // The hardware transform first when allowed, else the software one.
    std::optional<sim::Encoder> chosen;
    // The first hardware H.264 encoder in the list replaces a software one found earlier, and
    // among equals the first stays. From software S, hardware A and hardware B the choice is A, or
    // S if hardware is not allowed.
    for (const sim::Encoder& e : current_encoders()) {
      if (e.hevc) continue;
      if (e.hardware && !s.hardware_allowed) continue;
      if (!chosen || (e.hardware && !chosen->hardware)) chosen = e;
    }
    if (!chosen) return std::unexpected(Error{kMfETransformTypeNotSet});
    // A scripted code of 0 would read as success, so it is reported as a general failure instead.
    if (chosen->script.activate_failure) {
      return std::unexpected(Error{*chosen->script.activate_failure == 0
                                       ? win32::kEFail
                                       : *chosen->script.activate_failure});
    }
    s.encoder_info = *chosen;
    // The writer drives the transform itself, so it runs it synchronously
    // on system memory.
    sim::Encoder driven = *chosen;
    driven.asynchronous = false;
    driven.d3d11_aware = false;
    s.encoder = make_encoder_transform(driven);
    // 4:2:0 H.264 codes and crops in units of two lines and columns, so an
    // odd picture is padded by one to an even coded size.
    MediaType coded;
    output_type.copy_all_items(coded);
    // Adding one and clearing the lowest bit rounds up to even: 1279 becomes 1280, and 1280 stays
    // 1280.
    s.coded_width = (w + 1) & ~1u;
    s.coded_height = (h + 1) & ~1u;
    coded.set_uint64(guids::kMtFrameSize, (std::uint64_t{s.coded_width} << 32) | s.coded_height);
    if (auto set = s.encoder->set_output_type(0, coded, 0); !set) {
      return std::unexpected(set.error());
    }
    // Keeps the type as requested, while the encoder was given a copy with the coded size. Setting
    // it also marks the video stream as taken, so this happens only once the encoder has accepted
    // the type.
    s.video_output = std::make_shared<MediaType>();
    output_type.copy_all_items(*s.video_output);
    s.out_width = w;
    s.out_height = h;
    return 0;
  }
  if (major == guids::kMediaTypeAudio && subtype == guids::kFormatAac && !s.audio_output) {
    auto created = co_create_instance(guids::kClsidAacMftEncoder, kClsctxInprocServer);
    if (!created) return std::unexpected(created.error());
    s.aac = *created;
    if (auto set = s.aac->set_output_type(0, output_type, 0); !set) {
      return std::unexpected(set.error());
    }
    s.audio_output = std::make_shared<MediaType>();
    output_type.copy_all_items(*s.audio_output);
    s.audio_rate = output_type.get_uint32(guids::kMtAudioSamplesPerSecond).value_or(0);
    s.audio_channels = output_type.get_uint32(guids::kMtAudioNumChannels).value_or(0);
    return 1;
  }
  return std::unexpected(Error{kMfEInvalidMediaType});
}

std::expected<void, Error> SinkWriter::set_input_media_type(std::uint32_t stream,
                                                            const MediaType& type,
                                                            const Attributes* /*parameters*/) {
  State& s = *state_;
  if (stream == 0 && s.encoder) {
    auto subtype = type.get_guid(guids::kMtSubtype);
    auto [w, h] = size_of(type);
    if (subtype != guids::kFormatNv12 || w == 0 || h == 0) {
      return std::unexpected(Error{kMfEInvalidMediaType});
    }
    // Scripted behaviour of a writer that will not scale: the input must then match the output
    // size exactly.
    if (s.script.refuse_scaling && (w != s.out_width || h != s.out_height)) {
      return std::unexpected(Error{kMfEInvalidMediaType});
    }
    s.in_width = w;
    s.in_height = h;
    // A type without a stride is taken as tightly packed, one byte of luma per pixel.
    s.in_stride = type.get_uint32(guids::kMtDefaultStride).value_or(w);
    // The transform sees its own size.
    MediaType input;
    type.copy_all_items(input);
    // `write_video` scales or copies before encoding, so the encoder is given frames of the coded
    // size whatever size the caller writes.
    input.set_uint64(guids::kMtFrameSize, (std::uint64_t{s.coded_width} << 32) | s.coded_height);
    return s.encoder->set_input_type(0, input, 0);
  }
  if (stream == 1 && s.aac) {
    return s.aac->set_input_type(0, type, 0);
  }
  return std::unexpected(Error{kMfEInvalidStreamNumber});
}

std::expected<std::shared_ptr<CodecApi>, Error> SinkWriter::get_service_for_stream(
    std::uint32_t stream) {
  if (stream != 0 || !state_->encoder) return std::unexpected(Error{kMfEInvalidStreamNumber});
  return state_->encoder->query_codec_api();
}

// Writing is marked as begun only after the file is open, the transforms are told and the worker
// runs. If a step fails, `write_sample` and `finalize` go on refusing calls.
std::expected<void, Error> SinkWriter::begin_writing() {
  State& s = *state_;
  if (s.writing || (!s.encoder && !s.aac)) return std::unexpected(Error{kMfEInvalidRequest});
  if (s.encoder && s.in_width == 0) return std::unexpected(Error{kMfETransformTypeNotSet});
  if (auto opened = s.open_muxer(); !opened) return opened;
  if (s.encoder) {
    if (auto begun = s.encoder->process_message(Message::NotifyBeginStreaming); !begun) {
      return begun;
    }
  }
  if (s.aac) {
    if (auto begun = s.aac->process_message(Message::NotifyBeginStreaming); !begun) return begun;
  }
  if (auto started = s.start_worker(); !started) return started;
  s.writing = true;
  return {};
}

std::expected<void, Error> SinkWriter::write_sample(std::uint32_t stream, const Sample& sample) {
  State& s = *state_;
  if (!s.writing) return std::unexpected(Error{kMfEInvalidRequest});
  if (stream == 0 && s.encoder) {
    const auto& script = s.encoder_info.script;
    const bool failing_size =
        std::find(script.fail_encode_sizes.begin(), script.fail_encode_sizes.end(),
                  std::pair{s.out_width, s.out_height}) != script.fail_encode_sizes.end();
    // An empty size list makes the scripted failure apply to every output size; otherwise it
    // applies only to the sizes listed.
    if (script.fail_encode && (script.fail_encode_sizes.empty() || failing_size)) {
      return std::unexpected(Error{win32::kEFail});
    }
    // The writer holds the picture until it is encoded, as the platform's
    // writer holds a written sample.
    auto contiguous = const_cast<Sample&>(sample).convert_to_contiguous_buffer();
    if (!contiguous) return std::unexpected(contiguous.error());
    State::Job job;
    job.video = *contiguous;
    job.time = sample.get_sample_time().value_or(0);
    if (auto d = sample.get_sample_duration()) job.duration = *d;
    // Success means that the sample was queued, not that it was encoded. An error in an earlier
    // sample comes back from this call or a later one.
    return s.queue(std::move(job));
  }
  if (stream == 1 && s.aac) {
    // The encoder gets a sample of its own holding just the joined buffer and the time, so the
    // caller's duration and other attributes are not passed on.
    auto copy = std::make_shared<Sample>();
    auto contiguous = const_cast<Sample&>(sample).convert_to_contiguous_buffer();
    if (!contiguous) return std::unexpected(contiguous.error());
    copy->add_buffer(*contiguous);
    copy->set_sample_time(sample.get_sample_time().value_or(0));
    if (auto fed = s.aac->process_input(0, copy, 0); !fed) return fed;
    State::Job job;
    if (auto collected = s.collect_audio(&job.audio); !collected) return collected;
    // The encoder may keep input until it has a full frame, so a short sample can yield nothing to
    // queue.
    if (job.audio.empty()) return {};
    return s.queue(std::move(job));
  }
  return std::unexpected(Error{kMfEInvalidStreamNumber});
}

std::expected<void, Error> SinkWriter::send_stream_tick(std::uint32_t stream,
                                                        std::int64_t timestamp) {
  if (!state_->writing) return std::unexpected(Error{kMfEInvalidRequest});
  if ((stream == 0 && !state_->encoder) || (stream == 1 && !state_->aac) || stream > 1) {
    return std::unexpected(Error{kMfEInvalidStreamNumber});
  }
  // The tick is only recorded for `stream_ticks_sent`; nothing is added to the file.
  record_stream_tick(stream, timestamp);
  return {};
}

std::expected<void, Error> SinkWriter::finalize() {
  State& s = *state_;
  if (!s.writing || s.finalized) return std::unexpected(Error{kMfEInvalidRequest});
  // Set before anything can fail, so a second call is refused even when the first one did not
  // complete.
  s.finalized = true;
  // The worker must be joined before the lines below use the encoder and the muxer from this
  // thread. A failure it met is returned here, and no trailer is written.
  if (auto finished = s.stop_worker(true); !finished) return finished;
  if (s.script.finalize_failure) return std::unexpected(Error{*s.script.finalize_failure});
  if (s.encoder) {
    // Encoders may hold frames back, and draining makes them give up the rest. If no video unit
    // has appeared until now, the first one collected here writes the header.
    if (auto drained = s.encoder->process_message(Message::CommandDrain); !drained) return drained;
    if (auto collected = s.collect_video(); !collected) return collected;
  }
  if (s.aac) {
    if (auto drained = s.aac->process_message(Message::CommandDrain); !drained) return drained;
    if (auto collected = s.collect_audio(); !collected) return collected;
  }
  // Reached without a header when no unit was emitted, or when a video stream was added but
  // produced nothing. Audio held back for that video is then still waiting, and the loop below
  // writes it.
  if (!s.header_written) {
    if (auto opened = s.write_header({}); !opened) return opened;
  }
  while (!s.held.empty()) {
    State::Pending next = std::move(s.held.front());
    s.held.pop_front();
    if (auto muxed = s.mux(next); !muxed) return muxed;
  }
  if (av_write_trailer(s.muxer) < 0) return std::unexpected(Error{win32::hresult(0x80070070)});
  // Closing flushes the remaining buffered bytes, so a write error may show up only here. It also
  // clears `pb`, which keeps the destructor from closing the file twice.
  if (avio_closep(&s.muxer->pb) < 0) return std::unexpected(Error{win32::hresult(0x80070070)});
  return {};
}

}  // namespace torvex::platform::media_foundation
