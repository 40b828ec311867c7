#include "platform/media_foundation/aac_lc_core.h"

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

std::expected<std::unique_ptr<AacLcCore>, AacCoreError> AacLcCore::open(int rate, int channels,
                                                                        AacCoder coder) {
  quiet_codec_logs();
  if (rate <= 0 || channels < 1 || channels > 8) return std::unexpected(AacCoreError::Failed);
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return std::unexpected(AacCoreError::NoEncoder);
  std::unique_ptr<AacLcCore> core(new AacLcCore(rate, channels));
  core->av_ = std::make_unique<Av>();
  Av& av = *core->av_;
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
  if (coder == AacCoder::Fast) av_dict_set(&options, "aac_coder", "fast", 0);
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
  return core;
}

AacLcCore::AacLcCore(int rate, int channels) : rate_(rate), channels_(channels) {}

AacLcCore::~AacLcCore() = default;

int AacLcCore::priming_frames() const { return av_->ctx->initial_padding; }

std::vector<std::uint8_t> AacLcCore::audio_specific_config() const {
  const AVCodecContext* ctx = av_->ctx;
  return {ctx->extradata, ctx->extradata + ctx->extradata_size};
}

std::expected<void, AacCoreError> AacLcCore::encode(std::span<const float* const> planes,
                                                    int frames) {
  Av& av = *av_;
  if (frames < 1 || frames > kFrameSamples ||
      planes.size() != static_cast<std::size_t>(channels_)) {
    return std::unexpected(AacCoreError::Failed);
  }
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
  return receive();
}

std::expected<void, AacCoreError> AacLcCore::drain() {
  if (avcodec_send_frame(av_->ctx, nullptr) < 0) return std::unexpected(AacCoreError::Failed);
  return receive();
}

std::expected<void, AacCoreError> AacLcCore::receive() {
  Av& av = *av_;
  while (true) {
    int rc = avcodec_receive_packet(av.ctx, av.packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return std::unexpected(AacCoreError::Failed);
    ready_.emplace_back(av.packet->data, av.packet->data + av.packet->size);
    av_packet_unref(av.packet);
  }
}

}  // namespace torvex::platform::media_foundation
