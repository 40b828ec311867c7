#include "platform/media_foundation/aac_lc_core.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <system_error>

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

/// One encoder's share of a stream cut into parts. Its encoder's first input
/// frame and first unit have the same index in the whole stream; it starts
/// kLeadFrames before the units it may keep, and its units from `keep_from`
/// on replace the part before it's from the join on.
struct AacLcCore::Part {
  std::int64_t keep_from = 0;
  std::int64_t keep_to = 0;  // the next part's keep_from
  std::int64_t fed = 0;      // index past the last frame its encoder took
  std::unique_ptr<Av> av;
  std::vector<Frame> input;  // frames from input_from on, not all fed yet
  std::int64_t input_from = 0;
  bool last = false;  // drained after its input
  std::deque<Unit> units;
  std::int64_t units_from = 0;  // index of units.front()
  std::expected<void, AacCoreError> result;
  std::thread worker;

  ~Part() {
    if (worker.joinable()) worker.join();
  }
  std::int64_t units_end() const { return units_from + static_cast<std::int64_t>(units.size()); }
  const Unit& unit(std::int64_t index) const {
    return units[static_cast<std::size_t>(index - units_from)];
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

// A part's encoder starts this many frames (1 s at 48 kHz) before the units
// it may keep: on a pure tone the two-loop search's rate control takes about
// that long to make what an encoder running since the start makes.
constexpr int kLeadFrames = 48;
// A unit depends on the frame after it (the window choice looks ahead), so
// the last ones an encoder made before the end of its input are not yet
// those it would make with more.
constexpr int kUnsettledFrames = 3;
constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::max();

bool digital_silence(std::span<const float* const> planes, int frames) {
  for (const float* plane : planes) {
    if (std::any_of(plane, plane + frames, [](float v) { return v != 0.0f; })) return false;
  }
  return true;
}

int default_threads() { return std::thread::hardware_concurrency() >= 4 ? 2 : 1; }

// The window shape of a unit whose first element (a single channel, or a pair
// sharing one window) uses one long window; nothing for any other.
std::optional<int> long_window(const std::vector<std::uint8_t>& unit) {
  if (unit.size() < 3) return std::nullopt;
  std::uint32_t head =
      (std::uint32_t{unit[0]} << 16) | (std::uint32_t{unit[1]} << 8) | std::uint32_t{unit[2]};
  int at = 24;
  auto bits = [&](int n) {
    at -= n;
    return static_cast<int>((head >> at) & ((1u << n) - 1));
  };
  const int element = bits(3);
  bits(4);  // instance tag
  if (element == 0 || element == 3) {
    bits(8);  // a single channel's global gain comes before its window
  } else if (element != 1 || bits(1) == 0) {
    return std::nullopt;  // not a pair with a common window
  }
  bits(1);  // reserved
  const int sequence = bits(2);
  const int shape = bits(1);
  if (sequence != 0) return std::nullopt;
  return shape;
}

// Two encoders may be joined before unit m when both chose the same long
// window for unit m - 1: the decoder's overlap-add across the join then sees
// the window it would within either encoder.
bool joinable(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  const auto wa = long_window(a);
  return wa && wa == long_window(b);
}

std::expected<void, AacCoreError> receive(AVCodecContext* ctx, AVPacket* packet,
                                          std::deque<std::vector<std::uint8_t>>& out,
                                          std::int64_t* bytes) {
  while (true) {
    int rc = avcodec_receive_packet(ctx, packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return std::unexpected(AacCoreError::Failed);
    out.emplace_back(packet->data, packet->data + packet->size);
    if (bytes != nullptr) *bytes += packet->size;
    av_packet_unref(packet);
  }
}

// Templates over the core's own (private) encoder and part types.
template <typename Av>
std::expected<void, AacCoreError> send(Av& av, std::span<const float* const> planes, int frames,
                                       std::deque<std::vector<std::uint8_t>>& out,
                                       std::int64_t* bytes = nullptr) {
  // The encoder has let go of the last frame once its packets were taken,
  // so this allocates nothing after the first frame.
  av.frame->nb_samples = AacLcCore::kFrameSamples;
  if (av_frame_make_writable(av.frame) < 0) return std::unexpected(AacCoreError::OutOfMemory);
  av.frame->nb_samples = frames;
  for (std::size_t c = 0; c < planes.size(); ++c) {
    auto* plane = reinterpret_cast<float*>(av.frame->data[c]);
    std::copy(planes[c], planes[c] + frames, plane);
  }
  if (avcodec_send_frame(av.ctx, av.frame) < 0) return std::unexpected(AacCoreError::Failed);
  return receive(av.ctx, av.packet, out, bytes);
}

template <typename Av>
std::expected<void, AacCoreError> flush(Av& av, std::deque<std::vector<std::uint8_t>>& out) {
  if (avcodec_send_frame(av.ctx, nullptr) < 0) return std::unexpected(AacCoreError::Failed);
  return receive(av.ctx, av.packet, out, nullptr);
}

// Feeds a part's encoder the frames of its input it has not taken, up to
// `to`, and drains it after its last.
template <typename Part>
std::expected<void, AacCoreError> feed(Part& part, std::size_t channels, std::int64_t to) {
  std::array<const float*, 2> planes{};
  while (part.fed < to) {
    const auto i = static_cast<std::size_t>(part.fed - part.input_from);
    for (std::size_t c = 0; c < channels; ++c) {
      planes[c] = part.input[i].samples->data() + c * AacLcCore::kFrameSamples;
    }
    if (auto sent =
            send(*part.av, std::span(planes.data(), channels), part.input[i].length, part.units);
        !sent) {
      return sent;
    }
    ++part.fed;
  }
  const std::int64_t input_end = part.input_from + static_cast<std::int64_t>(part.input.size());
  if (part.last && part.fed == input_end) return flush(*part.av, part.units);
  return {};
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
                                                                        AacCoder coder,
                                                                        int threads) {
  quiet_codec_logs();
  if (rate <= 0 || channels < 1 || channels > 8 || threads < 0) {
    return std::unexpected(AacCoreError::Failed);
  }
  std::unique_ptr<AacLcCore> core(new AacLcCore(rate, channels, coder));
  auto av = open_av(rate, channels, coder);
  if (!av) return std::unexpected(av.error());
  core->av_ = std::move(*av);
  const AVCodecContext* ctx = core->av_->ctx;
  core->config_.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
  core->priming_ = ctx->initial_padding;
  core->threads_ = threads == 0 ? default_threads() : threads;
  // The joins read the window of the first element, which is all of a mono
  // or stereo unit; they rely on unit n being the one of input frame n.
  core->cut_ = core->threads_ > 1 && channels <= 2 && core->priming_ == kFrameSamples;
  if (coder == AacCoder::Auto) {
    core->probe_ = std::make_unique<Probe>();
  } else if (core->cut_) {
    core->first_ = std::make_unique<Part>();
    core->first_->av = std::move(core->av_);
  }
  return core;
}

AacLcCore::AacLcCore(int rate, int channels, AacCoder coder)
    : rate_(rate), channels_(channels), coder_(coder) {}

AacLcCore::~AacLcCore() = default;

int AacLcCore::priming_frames() const { return priming_; }

std::vector<std::uint8_t> AacLcCore::audio_specific_config() const { return config_; }

std::expected<void, AacCoreError> AacLcCore::encode(std::span<const float* const> planes,
                                                    int frames) {
  if (frames < 1 || frames > kFrameSamples ||
      planes.size() != static_cast<std::size_t>(channels_) || failed_ || drained_) {
    return std::unexpected(AacCoreError::Failed);
  }
  if (!probe_) {
    if (cut_) return hold(planes, frames);
    return send(*av_, planes, frames, ready_);
  }
  std::int64_t bytes = 0;
  if (auto sent = send(*av_, planes, frames, probe_->units, &bytes); !sent) return sent;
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
  const bool fast = p->measured == 0 || 10 * p->bits >= 9 * wanted;
  coder_ = fast ? AacCoder::Fast : AacCoder::TwoLoop;
  if (fast && !cut_) {
    for (auto& unit : p->units) ready_.push_back(std::move(unit));
    return {};
  }
  if (fast) {
    // The probe's encoder goes on as the first part's.
    first_ = std::make_unique<Part>();
    first_->av = std::move(av_);
    first_->fed = static_cast<std::int64_t>(p->frames.size());
    first_->units = std::move(p->units);
  } else if (cut_) {
    av_.reset();  // the first part opens its own
  } else {
    auto av = open_av(rate_, channels_, coder_);
    if (!av) return std::unexpected(av.error());
    av_ = std::move(*av);
  }
  std::vector<const float*> planes(static_cast<std::size_t>(channels_));
  const float* frame = p->samples.data();
  for (int frames : p->frames) {
    for (std::size_t c = 0; c < planes.size(); ++c) planes[c] = frame + c * kFrameSamples;
    if (auto sent = cut_ ? hold(planes, frames) : send(*av_, planes, frames, ready_); !sent) {
      return sent;
    }
    frame += planes.size() * kFrameSamples;
  }
  return {};
}

std::expected<void, AacCoreError> AacLcCore::drain() {
  if (failed_ || drained_) return std::unexpected(AacCoreError::Failed);
  drained_ = true;
  if (probe_) {
    if (auto chosen = choose(); !chosen) return chosen;
  }
  if (!cut_) return flush(*av_, ready_);
  if (auto started = start_part(true); !started) return started;
  while (!running_.empty()) {
    if (auto joined = join_oldest(); !joined) return joined;
  }
  return {};
}

std::expected<void, AacCoreError> AacLcCore::hold(std::span<const float* const> planes,
                                                  int frames) {
  auto frame = std::make_shared<std::vector<float>>(planes.size() * kFrameSamples);
  for (std::size_t c = 0; c < planes.size(); ++c) {
    std::copy(planes[c], planes[c] + frames, frame->data() + c * kFrameSamples);
  }
  held_.push_back({std::move(frame), frames});
  ++taken_;
  // A part starts once it has its frames up to where the join after it is
  // looked for, and what it leaves for the next.
  const std::int64_t part_end = (next_part_ + 1) * kPartFrames + kJoinFrames + kUnsettledFrames;
  if (taken_ == part_end) return start_part(false);
  return {};
}

std::expected<void, AacCoreError> AacLcCore::start_part(bool last) {
  const std::int64_t s = next_part_++;
  std::unique_ptr<Part> part = s == 0 ? std::move(first_) : nullptr;
  if (!part) {
    auto av = open_av(rate_, channels_, coder_);
    if (!av) {
      failed_ = true;
      return std::unexpected(av.error());
    }
    part = std::make_unique<Part>();
    part->av = std::move(*av);
    part->fed = part->units_from = std::max<std::int64_t>(0, s * kPartFrames - kLeadFrames);
  }
  part->keep_from = s * kPartFrames;
  part->keep_to = last ? kNoEnd : (s + 1) * kPartFrames;
  part->last = last;
  part->input_from = part->fed;
  for (std::int64_t i = part->fed; i < taken_; ++i) {
    part->input.push_back(held_[static_cast<std::size_t>(i - held_from_)]);
  }
  // What the next part will start from stays held.
  const std::int64_t keep = last ? taken_ : (s + 1) * kPartFrames - kLeadFrames;
  while (held_from_ < keep) {
    held_.pop_front();
    ++held_from_;
  }
  if (static_cast<int>(running_.size()) >= threads_) {
    if (auto joined = join_oldest(); !joined) return joined;
  }
  Part* p = part.get();
  const auto channels = static_cast<std::size_t>(channels_);
  const std::int64_t input_end = p->input_from + static_cast<std::int64_t>(p->input.size());
  try {
    p->worker =
        std::thread([p, channels, input_end] { p->result = feed(*p, channels, input_end); });
  } catch (const std::system_error&) {
    p->result = feed(*p, channels, input_end);  // no thread to be had: encoded here
  }
  running_.push_back(std::move(part));
  return {};
}

std::expected<void, AacCoreError> AacLcCore::join_oldest() {
  std::unique_ptr<Part> part = std::move(running_.front());
  running_.pop_front();
  if (part->worker.joinable()) part->worker.join();
  if (!part->result) {
    failed_ = true;
    return std::unexpected(part->result.error());
  }
  auto spliced = splice(std::move(part));
  if (!spliced) failed_ = true;
  return spliced;
}

void AacLcCore::hand_out(Part& part, std::int64_t before) {
  while (!part.units.empty() && part.units_from < before) {
    ready_.push_back(std::move(part.units.front()));
    part.units.pop_front();
    ++part.units_from;
  }
}

void AacLcCore::become_tail(std::unique_ptr<Part> part) {
  // Frames it took are not needed again; if it goes on past a join it
  // takes the next part's.
  part->input.clear();
  part->input_from = part->fed;
  tail_ = std::move(part);
  hand_out(*tail_, tail_->keep_to);
}

std::expected<void, AacCoreError> AacLcCore::splice(std::unique_ptr<Part> next) {
  if (!tail_) {
    become_tail(std::move(next));
    return {};
  }
  Part& tail = *tail_;
  const std::size_t channels = static_cast<std::size_t>(channels_);
  const std::int64_t input_end = next->input_from + static_cast<std::int64_t>(next->input.size());
  // Units up to here are final in the tail's encoder.
  auto settled_end = [&] {
    return tail.last ? tail.units_end()
                     : std::min(tail.units_end(), tail.fed - kUnsettledFrames + 1);
  };
  std::int64_t m = std::max(next->keep_from, tail.units_from) + 1;
  while (true) {
    const std::int64_t end = std::min(settled_end(), next->units_end());
    for (; m - 1 < end; ++m) {
      if (m - 1 < next->units_from) continue;
      if (!joinable(tail.unit(m - 1), next->unit(m - 1))) continue;
      hand_out(tail, m);
      while (next->units_from < m) {
        next->units.pop_front();
        ++next->units_from;
      }
      become_tail(std::move(next));
      ++parts_;
      return {};
    }
    if (tail.last) break;
    // No join yet: the tail's encoder goes on with the next part's frames,
    // and takes its place if the two never agree.
    if (tail.fed < input_end) {
      const auto i = static_cast<std::size_t>(tail.fed - next->input_from);
      tail.input.push_back(next->input[i]);
      tail.last = next->last && tail.fed + 1 == input_end;
      if (auto fed = feed(tail, channels, tail.fed + 1); !fed) return fed;
    } else if (next->last) {
      tail.last = true;
      if (auto flushed = flush(*tail.av, tail.units); !flushed) return flushed;
    } else {
      break;
    }
  }
  tail.keep_to = next->keep_to;
  hand_out(tail, tail.keep_to);
  return {};
}

}  // namespace torvex::platform::media_foundation
