/*
 * Opens an MP4 file with libavformat and delivers its H.264 or HEVC pictures as NV12 and its AAC
 * sound as 16-bit PCM. A stream yields samples only after `set_current_media_type` has given it a
 * decoder; until then its packets are dropped. `read_sample` drives the work on the caller's
 * thread: `fill` reads packets, `receive` takes decoded frames, and `push` queues them per stream
 * until one is returned. Only the picture pool is locked, since its buffers may return from other
 * threads. The scripts and recorded ticks are process-wide and share one mutex.
 */
#include "platform/media_foundation/source_reader.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "platform/media_foundation/aac_encoder.h"
#include "platform/media_foundation/codec_logs.h"
#include "platform/media_foundation/faults.h"
#include "platform/media_foundation/guids.h"
#include "platform/win32/wide.h"

namespace torvex::platform::media_foundation {

namespace sim = platform::sim::media_foundation;

namespace {

// Guards the two scripts and the tick list below. The accessors return copies, so nobody reads the
// shared values after the lock is released.
std::mutex g_script_mutex;
sim::SourceReaderScript g_reader_script;
sim::SinkWriterScript g_writer_script;
std::vector<std::pair<std::uint32_t, std::int64_t>> g_ticks;

// Enough for the frames in flight between the decoder and the encoder.
constexpr std::size_t kPictureBuffersKept = 8;

// Converts a stream time to units of 100 ns, rounding to the nearest: 3,003 ticks of 1/90,000
// second become 333,667.
std::int64_t to_hns(std::int64_t value, AVRational base) {
  return av_rescale_q(value, base, AVRational{1, 10'000'000});
}

}  // namespace

// Clears the recorded ticks along with both scripts. Readers and writers that already exist keep
// the script they copied when they were created.
void reset_reader_writer_scripts() {
  std::lock_guard lock(g_script_mutex);
  g_reader_script = {};
  g_writer_script = {};
  g_ticks.clear();
}
sim::SourceReaderScript source_reader_script() {
  std::lock_guard lock(g_script_mutex);
  return g_reader_script;
}
sim::SinkWriterScript sink_writer_script() {
  std::lock_guard lock(g_script_mutex);
  return g_writer_script;
}
void record_stream_tick(std::uint32_t stream, std::int64_t time) {
  std::lock_guard lock(g_script_mutex);
  g_ticks.emplace_back(stream, time);
}

struct SourceReader::State {
  // Picture buffers come back here when their last holder lets go of them,
  // on whatever thread, and are filled again instead of paging in a new one
  // for every frame.
  class PicturePool : public std::enable_shared_from_this<PicturePool> {
   public:
    // Reserving the full capacity up front means `give_back` never has to grow the list. It runs
    // inside a `shared_ptr` deleter, where an allocation that throws would be fatal.
    PicturePool() { free_.reserve(kPictureBuffersKept); }

    // Takes the buffer returned last. One of another length is thrown away rather than put back,
    // so the pool adapts when the picture size changes.
    std::shared_ptr<MediaBuffer> take(std::uint32_t length) {
      std::unique_ptr<MediaBuffer> buffer;
      {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
          buffer = std::move(free_.back());
          free_.pop_back();
        }
      }
      // One left locked is not ours to refill.
      if (buffer && buffer->max_length() == length && buffer->lock()) {
        (void)buffer->unlock();
      } else {
        buffer = std::make_unique<MediaBuffer>(length);
      }
      // The deleter holds only a weak reference, so a picture may outlive the reader and its pool;
      // it is then simply deleted. `weak_from_this` works only if the pool itself is owned by a
      // `shared_ptr`, as `video_frame` sees to.
      std::weak_ptr<PicturePool> home = weak_from_this();
      return std::shared_ptr<MediaBuffer>(buffer.release(), [home](MediaBuffer* returned) {
        // Ownership is taken back first, so the buffer is freed on either path: by the pool when
        // the list is full, or here when the pool is gone.
        std::unique_ptr<MediaBuffer> owned(returned);
        if (auto pool = home.lock()) pool->give_back(std::move(owned));
      });
    }

   private:
    void give_back(std::unique_ptr<MediaBuffer> buffer) {
      std::lock_guard lock(mutex_);
      if (free_.size() < kPictureBuffersKept) free_.push_back(std::move(buffer));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<MediaBuffer>> free_;
  };

  // `decoder` stays null until an output type is chosen, and `fill` skips streams without one.
  // Decoded output waits in `ready`, in the order the decoder gave it.
  struct Stream {
    AVStream* av = nullptr;
    bool selected = false;
    bool audio = false;
    bool video = false;
    AVCodecContext* decoder = nullptr;
    SwsContext* scaler = nullptr;
    SwrContext* resampler = nullptr;
    int out_channels = 0;
    int out_rate = 0;
    // Layout of the delivered pictures: bytes per row and number of luma rows, both of which may
    // exceed the visible size. The chroma plane starts at `stride * rows`.
    std::uint32_t stride = 0;
    std::uint32_t rows = 0;
    std::deque<ReadSampleResult> ready;
    // `drained` says the decoder has given up its last frame after the end of the file;
    // `end_reported` says `read_sample` has told the caller so. The time between the two counts as
    // output in `fill`.
    bool drained = false;
    bool end_reported = false;
    std::shared_ptr<PicturePool> pictures;
  };

  sim::SourceReaderScript script;
  AVFormatContext* format = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<Stream> streams;
  bool file_ended = false;
  // Counts results handed to the caller, stream ticks included. `read_error_at` is compared with
  // it.
  std::uint64_t samples_read = 0;
  bool tick_sent = false;

  ~State() {
    for (Stream& s : streams) {
      avcodec_free_context(&s.decoder);
      sws_freeContext(s.scaler);
      swr_free(&s.resampler);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avformat_close_input(&format);
  }

  // The two "first" values find the first stream of that kind; other values are plain indexes. The
  // returned pointer stays valid because the vector does not grow once the reader exists.
  std::expected<Stream*, Error> stream(std::uint32_t index) {
    if (index == kSourceReaderFirstVideoStream || index == kSourceReaderFirstAudioStream) {
      for (Stream& s : streams) {
        if (index == kSourceReaderFirstVideoStream ? s.video : s.audio) return &s;
      }
      return std::unexpected(Error{kMfEInvalidStreamNumber});
    }
    if (index >= streams.size()) return std::unexpected(Error{kMfEInvalidStreamNumber});
    return &streams[index];
  }

  std::uint32_t index_of(const Stream& s) const {
    // Works by pointer distance, so `s` must be an element of `streams` and not a copy.
    return static_cast<std::uint32_t>(&s - streams.data());
  }

  void video_frame(Stream& s) {
    const auto w = static_cast<std::uint32_t>(frame->width);
    const auto h = static_cast<std::uint32_t>(frame->height);
    // The cached context is kept while size and pixel format stay the same and replaced when a
    // frame differs. Source and target sizes are equal, so this only changes the pixel layout, and
    // the cheapest filter is enough.
    s.scaler = sws_getCachedContext(
        s.scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
        frame->width, frame->height, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
    const std::uint32_t length = s.stride * s.rows * 3 / 2;
    if (!s.pictures) s.pictures = std::make_shared<PicturePool>();
    auto buffer = s.pictures->take(length);
    auto view = buffer->lock();
    std::uint8_t* chroma = view->data + std::size_t{s.stride} * s.rows;
    std::uint8_t* planes[4] = {view->data, chroma, nullptr, nullptr};
    int strides[4] = {static_cast<int>(s.stride), static_cast<int>(s.stride), 0, 0};
    // A frame larger than the layout fixed in `set_current_media_type` would overrun the buffer,
    // so it is not converted. It is still delivered, as a black picture with its own time.
    const bool converts = s.scaler && w <= s.stride && h <= s.rows;
    // Only what the conversion leaves unwritten is cleared: black luma and
    // neutral grey chroma around the picture.
    const std::uint32_t luma_rows = converts ? h : 0;
    // For a 1366 by 768 picture with a stride of 1408, 42 bytes at the end of each row are
    // cleared. Without a conversion these counts are all 0, and the two `memset` calls after the
    // loops clear both planes completely.
    const std::uint32_t luma_width = converts ? w : 0;
    const std::uint32_t chroma_rows = converts ? std::min(h / 2, s.rows / 2) : 0;
    const std::uint32_t chroma_width = converts ? std::min(s.stride, w & ~1u) : 0;
    for (std::uint32_t row = 0; row < luma_rows && luma_width < s.stride; ++row) {
      std::memset(view->data + std::size_t{row} * s.stride + luma_width, 0, s.stride - luma_width);
    }
    std::memset(view->data + std::size_t{luma_rows} * s.stride, 0,
                std::size_t{s.stride} * (s.rows - luma_rows));
    for (std::uint32_t row = 0; row < chroma_rows && chroma_width < s.stride; ++row) {
      std::memset(chroma + std::size_t{row} * s.stride + chroma_width, 128,
                  s.stride - chroma_width);
    }
    std::memset(chroma + std::size_t{chroma_rows} * s.stride, 128,
                std::size_t{s.stride} * s.rows / 2 - std::size_t{s.stride} * chroma_rows);
    // Runs after the clearing, so whatever the conversion writes takes precedence.
    if (converts) {
      sws_scale(s.scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    }
    (void)buffer->unlock();
    (void)buffer->set_current_length(length);
    push(s, buffer, frame->best_effort_timestamp);
  }

  void audio_frame(Stream& s) {
    // Built from the first decoded frame, because its sample format and channel layout are known
    // only then. Channel count and rate stay those of the file, so the conversion is mainly to
    // interleaved 16-bit samples.
    if (!s.resampler) {
      AVChannelLayout layout;
      av_channel_layout_default(&layout, s.out_channels);
      swr_alloc_set_opts2(&s.resampler, &layout, AV_SAMPLE_FMT_S16, s.out_rate, &frame->ch_layout,
                          static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                          nullptr);
      av_channel_layout_uninit(&layout);
      if (!s.resampler || swr_init(s.resampler) < 0) return;
    }
    // An upper bound that includes samples the resampler still holds, so it can be more than the
    // call delivers. The buffer's final length is therefore set from `made`: 1,024 stereo samples
    // take 1,024 * 2 * 2 = 4,096 bytes.
    const int capacity = swr_get_out_samples(s.resampler, frame->nb_samples);
    if (capacity <= 0) return;
    const auto bytes = static_cast<std::uint32_t>(capacity * s.out_channels * 2);
    auto buffer = std::make_shared<MediaBuffer>(bytes);
    auto view = buffer->lock();
    std::uint8_t* out[1] = {view->data};
    const int made =
        swr_convert(s.resampler, out, capacity,
                    const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
    (void)buffer->unlock();
    if (made <= 0) return;
    (void)buffer->set_current_length(static_cast<std::uint32_t>(made * s.out_channels * 2));
    push(s, buffer, frame->best_effort_timestamp);
  }

  void push(Stream& s, std::shared_ptr<MediaBuffer> buffer, std::int64_t pts) {
    auto sample = std::make_shared<Sample>();
    sample->add_buffer(std::move(buffer));
    // A frame without a timestamp is given time 0. The duration is set only when the decoder
    // reports a positive one.
    const std::int64_t time = pts == AV_NOPTS_VALUE ? 0 : to_hns(pts, s.av->time_base);
    sample->set_sample_time(time);
    if (frame->pkt_duration > 0)
      sample->set_sample_duration(to_hns(frame->pkt_duration, s.av->time_base));
    ReadSampleResult result;
    result.stream_index = index_of(s);
    result.timestamp = time;
    result.sample = std::move(sample);
    // The scripted tick replaces the first video sample at or after the given time: the result
    // keeps its timestamp, but the picture is dropped. `tick_sent` limits this to once per reader.
    if (s.video && script.stream_tick_at && !tick_sent && time >= *script.stream_tick_at) {
      tick_sent = true;
      result.flags = kSourceReaderfStreamTick;
      result.sample.reset();
    }
    s.ready.push_back(std::move(result));
  }

  void receive(Stream& s) {
    // Runs until the decoder has no more frames, so it has room for the next packet. With frame
    // threads the first packets may yield nothing and a later one may yield several. The one
    // shared frame is released after each turn.
    while (avcodec_receive_frame(s.decoder, frame) == 0) {
      if (s.video) {
        video_frame(s);
      } else {
        audio_frame(s);
      }
      av_frame_unref(frame);
    }
  }

  // Reads packets until a selected stream (or the wanted one) has output.
  std::expected<void, Error> fill(Stream* wanted) {
    // A drained stream whose end is still unreported counts as output, so that `read_sample` gets
    // the chance to report it. With a `wanted` stream only that one matters, though packets of
    // other selected streams are decoded and queued along the way.
    auto has_output = [&] {
      if (wanted) return !wanted->ready.empty() || (wanted->drained && !wanted->end_reported);
      return std::any_of(streams.begin(), streams.end(), [](const Stream& s) {
        return s.selected && (!s.ready.empty() || (s.drained && !s.end_reported));
      });
    };
    while (!has_output()) {
      // After the end of the file there is nothing more to read, so this returns without output
      // and `read_sample` answers with end of stream.
      if (file_ended) return {};
      int read = av_read_frame(format, packet);
      if (read < 0) {
        file_ended = true;
        for (Stream& s : streams) {
          if (!s.selected || !s.decoder) continue;
          // A null packet starts draining, which makes the decoder release the frames it has held
          // back. They must be received before `drained` is set, as no further packets will
          // follow.
          avcodec_send_packet(s.decoder, nullptr);
          receive(s);
          s.drained = true;
        }
        continue;
      }
      Stream& s = streams[static_cast<std::size_t>(packet->stream_index)];
      if (s.selected && s.decoder) {
        int sent = avcodec_send_packet(s.decoder, packet);
        av_packet_unref(packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) return std::unexpected(Error{win32::kEFail});
        receive(s);
      } else {
        // Packets of streams that are not selected or have no decoder are dropped, not saved. A
        // stream selected later therefore starts from the current position in the file.
        av_packet_unref(packet);
      }
    }
    return {};
  }
};

SourceReader::SourceReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
SourceReader::~SourceReader() = default;

std::expected<void, Error> SourceReader::set_stream_selection(std::uint32_t stream, bool selected) {
  if (stream == kSourceReaderAllStreams) {
    for (auto& s : state_->streams) s.selected = selected;
    return {};
  }
  auto s = state_->stream(stream);
  if (!s) return std::unexpected(s.error());
  (*s)->selected = selected;
  return {};
}

std::expected<std::shared_ptr<MediaType>, Error> SourceReader::get_native_media_type(
    std::uint32_t stream, std::uint32_t index) {
  auto found = state_->stream(stream);
  if (!found) return std::unexpected(found.error());
  // Each stream offers exactly one native type, so any index above 0 ends the enumeration.
  if (index > 0) return std::unexpected(Error{kMfENoMoreTypes});
  const State::Stream& s = **found;
  const AVCodecParameters* par = s.av->codecpar;
  auto type = std::make_shared<MediaType>();
  if (s.video) {
    type->set_guid(guids::kMtMajorType, guids::kMediaTypeVideo);
    type->set_guid(guids::kMtSubtype,
                   par->codec_id == AV_CODEC_ID_HEVC ? guids::kFormatHevc : guids::kFormatH264);
    // The width goes into the upper half: 1920 by 1080 is stored as 0x0000078000000438.
    type->set_uint64(guids::kMtFrameSize, (std::uint64_t(par->width) << 32) | par->height);
  } else if (s.audio) {
    type->set_guid(guids::kMtMajorType, guids::kMediaTypeAudio);
    type->set_guid(guids::kMtSubtype, guids::kFormatAac);
    type->set_uint32(guids::kMtAudioNumChannels, par->ch_layout.nb_channels);
    type->set_uint32(guids::kMtAudioSamplesPerSecond, par->sample_rate);
  } else {
    type->set_guid(guids::kMtMajorType, guids::kMediaTypeData);
  }
  return type;
}

std::expected<void, Error> SourceReader::set_current_media_type(std::uint32_t stream,
                                                                const MediaType& type) {
  auto found = state_->stream(stream);
  if (!found) return std::unexpected(found.error());
  State::Stream& s = **found;
  auto subtype = type.get_guid(guids::kMtSubtype);
  // Video can be delivered only as NV12 and audio only as PCM. The other attributes of `type`,
  // such as size, rate or channel count, are not looked at; the file's own values are used.
  const bool ok =
      subtype && ((s.video && *subtype == guids::kFormatNv12) ||
                  (s.audio && *subtype == guids::kFormatPcm && !state_->script.refuse_audio_type));
  if (!ok) return std::unexpected(Error{kMfEInvalidMediaType});
  // A stream that already has a decoder keeps it, along with the frames decoded so far.
  if (s.decoder) return {};
  const AVCodec* codec = avcodec_find_decoder(s.av->codecpar->codec_id);
  if (!codec) return std::unexpected(Error{kMfEInvalidMediaType});
  s.decoder = avcodec_alloc_context3(codec);
  if (s.video) {
    // Frame threads decode the next pictures while the caller works on the
    // last one; one per core, as the platform's own decoder would use.
    s.decoder->thread_count = 0;
    s.decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  }
  // The thread settings above have to be in place before the codec is opened. On failure the
  // context is freed and the pointer becomes null again, so a non-null `decoder` means one that is
  // open.
  if (avcodec_parameters_to_context(s.decoder, s.av->codecpar) < 0 ||
      avcodec_open2(s.decoder, codec, nullptr) < 0) {
    avcodec_free_context(&s.decoder);
    return std::unexpected(Error{kMfEInvalidMediaType});
  }
  if (s.video) {
    const auto width = static_cast<std::uint32_t>(s.av->codecpar->width);
    // Rounds the width up to a multiple of 64: 1366 becomes 1408, and 1920 stays as it is. A
    // scripted stride replaces this value but cannot go below the width.
    s.stride = std::max(state_->script.stride.value_or((width + 63) / 64 * 64), width);
    // Scripted extra rows lie below the picture and push the chroma plane down. The reported frame
    // size does not include them, so a consumer has to work out the row count from the buffer's
    // length.
    s.rows = static_cast<std::uint32_t>(s.av->codecpar->height) + state_->script.extra_rows;
  } else {
    s.out_channels = std::max(1, s.av->codecpar->ch_layout.nb_channels);
    s.out_rate = std::max(1, s.av->codecpar->sample_rate);
  }
  return {};
}

std::expected<std::shared_ptr<MediaType>, Error> SourceReader::get_current_media_type(
    std::uint32_t stream) {
  auto found = state_->stream(stream);
  if (!found) return std::unexpected(found.error());
  const State::Stream& s = **found;
  // Until an output type has been set, the current type is the compressed one.
  if (!s.decoder) return get_native_media_type(stream, 0);
  auto type = std::make_shared<MediaType>();
  const AVCodecParameters* par = s.av->codecpar;
  if (s.video) {
    type->set_guid(guids::kMtMajorType, guids::kMediaTypeVideo);
    type->set_guid(guids::kMtSubtype, guids::kFormatNv12);
    if (!state_->script.no_frame_size) {
      type->set_uint64(guids::kMtFrameSize, (std::uint64_t(par->width) << 32) | par->height);
    }
    if (!state_->script.no_default_stride) {
      type->set_uint32(guids::kMtDefaultStride, s.stride);
    }
    // The average rate is preferred, with libavformat's estimated base rate as the fallback. If
    // neither is usable, the attribute is left out.
    AVRational rate = s.av->avg_frame_rate.num > 0 ? s.av->avg_frame_rate : s.av->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
      type->set_uint64(guids::kMtFrameRate, (std::uint64_t(rate.num) << 32) | rate.den);
    }
  } else {
    type->set_guid(guids::kMtMajorType, guids::kMediaTypeAudio);
    type->set_guid(guids::kMtSubtype, guids::kFormatPcm);
    type->set_uint32(guids::kMtAudioNumChannels, s.out_channels);
    type->set_uint32(guids::kMtAudioSamplesPerSecond, s.out_rate);
    type->set_uint32(guids::kMtAudioBitsPerSample, 16);
    // Two bytes per sample and channel: stereo has a block of 4 bytes, which at 48,000 Hz makes
    // 192,000 bytes a second.
    type->set_uint32(guids::kMtAudioBlockAlignment, s.out_channels * 2);
    type->set_uint32(guids::kMtAudioAvgBytesPerSecond, s.out_channels * 2 * s.out_rate);
  }
  return type;
}

std::expected<ReadSampleResult, Error> SourceReader::read_sample(std::uint32_t stream,
                                                                 std::uint32_t /*flags*/) {
  State& st = *state_;
  State::Stream* wanted = nullptr;
  if (stream != kSourceReaderAnyStream) {
    auto found = st.stream(stream);
    if (!found) return std::unexpected(found.error());
    wanted = *found;
    if (!wanted->selected) return std::unexpected(Error{kMfEInvalidRequest});
  }
  // A decoding failure is returned as a result with the error flag, not as an `Error`; that form
  // is for bad stream numbers and unselected streams.
  if (auto filled = st.fill(wanted); !filled) {
    ReadSampleResult failed;
    failed.flags = kSourceReaderfError;
    return failed;
  }
  // The count does not advance on this path, so once the scripted point is reached, every later
  // read that gets this far fails too.
  if (st.script.read_error_at && st.samples_read >= *st.script.read_error_at) {
    ReadSampleResult failed;
    failed.flags = kSourceReaderfError;
    return failed;
  }
  // The earliest ready output among the candidates.
  State::Stream* from = nullptr;
  for (auto& s : st.streams) {
    if (wanted ? &s != wanted : !s.selected) continue;
    // The earlier time wins, and on a tie the stream with the lower index: audio at 213,333 comes
    // before video at 333,667. Only decoded output is compared, and `fill` stops once one stream
    // has some, so strict time order between streams is not assured.
    if (!s.ready.empty() && (!from || from->ready.empty() ||
                             s.ready.front().timestamp < from->ready.front().timestamp)) {
      from = &s;
    }
  }
  if (from && !from->ready.empty()) {
    ReadSampleResult result = std::move(from->ready.front());
    from->ready.pop_front();
    ++st.samples_read;
    return result;
  }
  ReadSampleResult end;
  end.flags = kSourceReaderfEndOfStream;
  // Each candidate's end is reported once, one stream per call.
  for (auto& s : st.streams) {
    if (wanted ? &s != wanted : !s.selected) continue;
    if (!s.end_reported) {
      s.end_reported = true;
      end.stream_index = st.index_of(s);
      return end;
    }
  }
  // When all the ends have been reported, further reads keep answering end of stream.
  end.stream_index = wanted ? st.index_of(*wanted) : 0;
  return end;
}

std::expected<std::shared_ptr<SourceReader>, Error> mf_create_source_reader_from_url(
    std::u16string_view url, std::shared_ptr<Attributes> /*attributes*/) {
  // A scripted fault is returned before the file is touched.
  if (auto failed = scripted<SourceReader>(sim::Point::CreateSourceReader)) {
    return *failed;
  }
  quiet_codec_logs();
  auto state = std::make_unique<SourceReader::State>();
  state->script = source_reader_script();
  // The view may include a terminator, so the path is cut at the first null character. If there is
  // none, `find` returns `npos` and the whole view is used.
  const std::string path = win32::from_wide(url.substr(0, url.find(u'\0')));
  if (avformat_open_input(&state->format, path.c_str(), nullptr, nullptr) < 0) {
    return std::unexpected(Error{win32::hresult(0x80070002)});
  }
  const std::string_view name = state->format->iformat->name;
  // libavformat names this demuxer with a comma-separated list of formats, so "mp4" is searched
  // for within the name rather than compared with it. Other containers are refused before the
  // streams are probed.
  if (name.find("mp4") == std::string_view::npos ||
      avformat_find_stream_info(state->format, nullptr) < 0) {
    return std::unexpected(Error{kMfEUnsupportedByteStreamType});
  }
  bool has_video = false;
  for (unsigned i = 0; i < state->format->nb_streams; ++i) {
    SourceReader::State::Stream s;
    s.av = state->format->streams[i];
    const AVCodecID id = s.av->codecpar->codec_id;
    // The codec check also keeps out cover art, which libavformat lists as a video stream with an
    // image codec.
    s.video = s.av->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
              (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC) && s.av->codecpar->width > 0;
    s.audio = s.av->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && id == AV_CODEC_ID_AAC &&
              !state->script.hide_audio;
    // Every stream starts out selected, those that are neither video nor audio included. These
    // never get a decoder, so they produce no samples, only an end of stream.
    s.selected = true;
    has_video = has_video || s.video;
    // One entry is added for each stream of the file, in the file's order. `fill` relies on this
    // when it uses a packet's `stream_index` directly as an index.
    state->streams.push_back(s);
  }
  // A file without usable video is refused, even if it has sound.
  if (!has_video) {
    return std::unexpected(Error{kMfEUnsupportedByteStreamType});
  }
  state->packet = av_packet_alloc();
  state->frame = av_frame_alloc();
  return std::make_shared<SourceReader>(std::move(state));
}

}  // namespace torvex::platform::media_foundation

namespace torvex::platform::sim::media_foundation {

// Takes effect for readers created afterwards, since each copies the script when it is opened.
void set_source_reader_script(SourceReaderScript script) {
  std::lock_guard lock(platform::media_foundation::g_script_mutex);
  platform::media_foundation::g_reader_script = std::move(script);
}
void set_sink_writer_script(SinkWriterScript script) {
  std::lock_guard lock(platform::media_foundation::g_script_mutex);
  platform::media_foundation::g_writer_script = std::move(script);
}
// Returns a copy of the ticks in the order they were sent, so writers may go on recording while
// the caller looks through it.
std::vector<std::pair<std::uint32_t, std::int64_t>> stream_ticks_sent() {
  std::lock_guard lock(platform::media_foundation::g_script_mutex);
  return platform::media_foundation::g_ticks;
}

}  // namespace torvex::platform::sim::media_foundation
