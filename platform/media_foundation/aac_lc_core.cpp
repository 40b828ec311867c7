#include "platform/media_foundation/aac_lc_core.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

#include "platform/media_foundation/codec_logs.h"

namespace torvex::platform::media_foundation {

struct AacLcCore::Av {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  ~Av() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

namespace {

// Auto's look at the opening of the signal: the rate control settles over
// the first frames after silence, the next ones tell whether the fast search
// can spend the bitrate. Digital silence says nothing either way, so a long
// silent lead-in is waited out up to a bound on what is held.
constexpr int kSettleFrames = 8;
constexpr int kMeasuredFrames = 16;
constexpr int kMaxProbeSeconds = 10;

bool digital_silence(std::span<const float* const> planes, int frames) {
  for (const float* plane : planes) {
    if (std::any_of(plane, plane + frames, [](float v) { return v != 0.0f; })) return false;
  }
  return true;
}

}  // namespace

std::expected<std::unique_ptr<AacLcCore::Av>, AacCoreError> AacLcCore::open_av(int rate,
                                                                               int channels,
                                                                               AacCoder coder) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return std::unexpected(AacCoreError::NoEncoder);
  auto made = std::make_unique<Av>();
  Av& av = *made;
  av.ctx = avcodec_alloc_context3(codec);
  av.frame = av_frame_alloc();
  av.packet = av_packet_alloc();
  if (av.ctx == nullptr || av.frame == nullptr || av.packet == nullptr) {
    return std::unexpected(AacCoreError::OutOfMemory);
  }
  av.ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av.ctx->sample_rate = rate;
  av.ctx->bit_rate = kBitRate;
  av.ctx->profile = FF_PROFILE_AAC_LOW;
  av.ctx->time_base = AVRational{1, rate};
  av.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_channel_layout_default(&av.ctx->ch_layout, channels);
  AVDictionary* options = nullptr;
  if (coder != AacCoder::TwoLoop) av_dict_set(&options, "aac_coder", "fast", 0);
  const int opened = avcodec_open2(av.ctx, codec, &options);
  av_dict_free(&options);
  if (opened < 0) return std::unexpected(AacCoreError::Failed);
  // One frame buffer for the whole encode, written in place for each frame.
  av.frame->nb_samples = kFrameSamples;
  av.frame->format = av.ctx->sample_fmt;
  if (av_channel_layout_copy(&av.frame->ch_layout, &av.ctx->ch_layout) < 0 ||
      av_frame_get_buffer(av.frame, 0) < 0) {
    return std::unexpected(AacCoreError::OutOfMemory);
  }
  return made;
}

std::expected<std::unique_ptr<AacLcCore>, AacCoreError> AacLcCore::open(int rate, int channels,
                                                                        AacCoder coder) {
  quiet_codec_logs();
  if (rate <= 0 || channels < 1 || channels > 8) return std::unexpected(AacCoreError::Failed);
  std::unique_ptr<AacLcCore> core(new AacLcCore(rate, channels, coder));
  auto av = open_av(rate, channels, coder);
  if (!av) return std::unexpected(av.error());
  core->av_ = std::move(*av);
  if (coder == AacCoder::Auto) core->probe_ = std::make_unique<Probe>();
  return core;
}

AacLcCore::AacLcCore(int rate, int channels, AacCoder coder)
    : rate_(rate), channels_(channels), coder_(coder) {}

AacLcCore::~AacLcCore() = default;

int AacLcCore::priming_frames() const { return av_->ctx->initial_padding; }

std::vector<std::uint8_t> AacLcCore::audio_specific_config() const {
  const AVCodecContext* ctx = av_->ctx;
  return {ctx->extradata, ctx->extradata + ctx->extradata_size};
}

std::expected<void, AacCoreError> AacLcCore::encode(std::span<const float* const> planes,
                                                    int frames) {
  if (frames < 1 || frames > kFrameSamples ||
      planes.size() != static_cast<std::size_t>(channels_)) {
    return std::unexpected(AacCoreError::Failed);
  }
  if (!probe_) return send(planes, frames, ready_);
  std::int64_t bytes = 0;
  if (auto sent = send(planes, frames, probe_->units, &bytes); !sent) return sent;
  remember(planes, frames, bytes);
  const auto held = static_cast<std::int64_t>(probe_->frames.size()) * kFrameSamples;
  if (probe_->measured == kMeasuredFrames || held >= std::int64_t{kMaxProbeSeconds} * rate_) {
    return choose();
  }
  return {};
}

void AacLcCore::remember(std::span<const float* const> planes, int frames, std::int64_t bytes) {
  Probe& p = *probe_;
  for (const float* plane : planes) {
    p.samples.insert(p.samples.end(), plane, plane + frames);
    p.samples.resize(p.samples.size() + static_cast<std::size_t>(kFrameSamples - frames));
  }
  p.frames.push_back(frames);
  if (digital_silence(planes, frames)) return;
  // The unit out now is mostly the frame before: close enough over 16.
  if (++p.heard > kSettleFrames) {
    ++p.measured;
    p.bits += 8 * bytes;
  }
}

std::expected<void, AacCoreError> AacLcCore::choose() {
  std::unique_ptr<Probe> p = std::move(probe_);
  const std::int64_t wanted = std::int64_t{kBitRate} * kFrameSamples / rate_ * p->measured;
  if (p->measured == 0 || 10 * p->bits >= 9 * wanted) {
    coder_ = AacCoder::Fast;
    for (auto& unit : p->units) ready_.push_back(std::move(unit));
    return {};
  }
  coder_ = AacCoder::TwoLoop;
  auto av = open_av(rate_, channels_, coder_);
  if (!av) return std::unexpected(av.error());
  av_ = std::move(*av);
  std::vector<const float*> planes(static_cast<std::size_t>(channels_));
  const float* frame = p->samples.data();
  for (int frames : p->frames) {
    for (std::size_t c = 0; c < planes.size(); ++c) planes[c] = frame + c * kFrameSamples;
    if (auto sent = send(planes, frames, ready_); !sent) return sent;
    frame += planes.size() * kFrameSamples;
  }
  return {};
}

std::expected<void, AacCoreError> AacLcCore::send(std::span<const float* const> planes, int frames,
                                                  std::deque<std::vector<std::uint8_t>>& out,
                                                  std::int64_t* bytes) {
  Av& av = *av_;
  // The encoder has let go of the last frame once its packets were taken,
  // so this allocates nothing after the first frame.
  av.frame->nb_samples = kFrameSamples;
  if (av_frame_make_writable(av.frame) < 0) return std::unexpected(AacCoreError::OutOfMemory);
  av.frame->nb_samples = frames;
  for (int c = 0; c < channels_; ++c) {
    auto* plane = reinterpret_cast<float*>(av.frame->data[c]);
    std::copy(planes[c], planes[c] + frames, plane);
  }
  if (avcodec_send_frame(av.ctx, av.frame) < 0) return std::unexpected(AacCoreError::Failed);
  return receive(out, bytes);
}

std::expected<void, AacCoreError> AacLcCore::drain() {
  if (probe_) {
    if (auto chosen = choose(); !chosen) return chosen;
  }
  if (avcodec_send_frame(av_->ctx, nullptr) < 0) return std::unexpected(AacCoreError::Failed);
  return receive(ready_, nullptr);
}

std::expected<void, AacCoreError> AacLcCore::receive(std::deque<std::vector<std::uint8_t>>& out,
                                                     std::int64_t* bytes) {
  Av& av = *av_;
  while (true) {
    int rc = avcodec_receive_packet(av.ctx, av.packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return std::unexpected(AacCoreError::Failed);
    out.emplace_back(av.packet->data, av.packet->data + av.packet->size);
    if (bytes != nullptr) *bytes += av.packet->size;
    av_packet_unref(av.packet);
  }
}

}  // namespace torvex::platform::media_foundation
