/*
 * Turns PCM buffers into AAC packets through a Media Foundation transform. create() prepares COM,
 * the transform and its media types. encode_pcm() then wraps each buffer in a sample, feeds it and
 * at once collects whatever output is ready through harvest_output(), and finish() signals the
 * end, drains the remainder and releases the transform. A non-null transform_ also marks that the
 * object still holds a COM initialisation to give back. encode_aac_track() finishes a map of
 * encoders and appends each drained tail to the packets already gathered for that track.
 */
#include "app/src/adapters/recording/audio/aac_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "app/src/adapters/recording/audio/audio_chunk.h"
#include "app/src/adapters/recording/native_encoder/mf_startup.h"
#include "core/src/base/saturating.h"
#include "core/src/log/log.h"
#include "platform/media_foundation/samples.h"

namespace torvex::adapters::recording::audio {
namespace {

namespace mf = platform::media_foundation;
using platform::win32::Error;

constexpr std::string_view kTarget = "torvex_desktop_lib::adapters::recording::audio";
// Used when the transform reports no duration for a packet: 1,024 frames at 48 kHz, 1,024 *
// 10,000,000 / 48,000 = 213,333 ticks, rounded down.
constexpr std::int64_t kAacFrameTicks = 213'333;
constexpr std::uint32_t kMinOutputBuffer = 16'384;

AacEncoderError windows(Error error) { return {AacEncoderError::Kind::Windows, error}; }

// Folds two failures into one: a call that returned an error, and a call that succeeded but handed
// back a null pointer, which becomes Error{0}. Callers can therefore dereference the result after
// a single check.
template <class T>
std::expected<T, AacEncoderError> object(std::expected<T, Error> got) {
  if (!got) {
    return std::unexpected(windows(got.error()));
  }
  if (!*got) {
    return std::unexpected(windows(Error{0}));
  }
  return std::move(*got);
}

std::expected<void, AacEncoderError> check(std::expected<void, Error> got) {
  if (!got) {
    return std::unexpected(windows(got.error()));
  }
  return {};
}

// Describes one side of the transform, and both sides must agree on rate, channels and sample
// width. The PCM figures depend on each other: 2 channels of 2 bytes make a 4-byte block, 48,000
// blocks make 192,000 bytes a second, and times 8 that is 1,536,000 bits. For AAC, 20,000 bytes a
// second is the same rate as 160,000 bits.
std::expected<std::shared_ptr<mf::MediaType>, AacEncoderError> audio_type(bool output) {
  auto type = object(mf::mf_create_media_type());
  if (!type) {
    return type;
  }
  auto& t = **type;
  t.set_guid(mf::guids::kMtMajorType, mf::guids::kMediaTypeAudio);
  t.set_guid(mf::guids::kMtSubtype, output ? mf::guids::kFormatAac : mf::guids::kFormatPcm);
  t.set_uint32(mf::guids::kMtAudioBitsPerSample, 16);
  t.set_uint32(mf::guids::kMtAudioSamplesPerSecond, 48'000);
  t.set_uint32(mf::guids::kMtAudioNumChannels, 2);
  if (output) {
    t.set_uint32(mf::guids::kMtAudioAvgBytesPerSecond, 20'000);
    t.set_uint32(mf::guids::kMtAvgBitrate, 160'000);
    // Payload type 0 selects raw access units without ADTS headers, the form AacPacket promises.
    t.set_uint32(mf::guids::kMtAacPayloadType, 0);
  } else {
    t.set_uint32(mf::guids::kMtAudioBlockAlignment, 4);
    t.set_uint32(mf::guids::kMtAudioAvgBytesPerSecond, 192'000);
    t.set_uint32(mf::guids::kMtAvgBitrate, 1'536'000);
  }
  return type;
}

}  // namespace

std::string AacEncoderError::text() const {
  switch (kind) {
    case Kind::UnalignedPcm:
      return "AAC encoder received a non-frame-aligned PCM buffer";
    case Kind::OutputTooLarge:
      return "AAC encoder output exceeded supported buffer size";
    case Kind::Windows:
      break;
  }
  auto message = windows.message();
  return "Windows Media Foundation error: " + (message.empty() ? windows.text() : message);
}

AacEncoder::AacEncoder(std::shared_ptr<mf::AacEncoderTransform> transform)
    : transform_(std::move(transform)) {}

AacEncoder::~AacEncoder() { release(); }

// Runs from both finish() and the destructor, so the null check keeps co_uninitialize to one call
// per encoder. The transform goes first because a COM object must be let go while COM is still
// initialised on the thread.
void AacEncoder::release() {
  if (transform_) {
    transform_.reset();
    mf::co_uninitialize();
  }
}

std::expected<std::unique_ptr<AacEncoder>, AacEncoderError> AacEncoder::create() {
  auto fail = [](AacEncoderError error) {
    TORVEX_WARN(kTarget, "continuous AAC encoder unavailable at save",
                log::display("error", error.text()));
    return std::unexpected(error);
  };
  // A failed initialisation must not be balanced, so this path uses fail and not undo.
  if (auto com = mf::co_initialize_ex(mf::kCoInitMultithreaded); !com) {
    return fail(windows(com.error()));
  }
  // Until an AacEncoder exists, no destructor gives the COM initialisation back, so failures below
  // this point go through undo.
  auto undo = [&](AacEncoderError error) {
    mf::co_uninitialize();
    return fail(error);
  };
  native_encoder::mf_startup_once_recording();
  auto transform =
      object(mf::co_create_instance(mf::guids::kClsidAacMftEncoder, mf::kClsctxInprocServer));
  if (!transform) {
    return undo(transform.error());
  }
  auto output = audio_type(true);
  if (!output) {
    return undo(output.error());
  }
  if (auto set = check((*transform)->set_output_type(0, **output, 0)); !set) {
    return undo(set.error());
  }
  auto input = audio_type(false);
  if (!input) {
    return undo(input.error());
  }
  if (auto set = check((*transform)->set_input_type(0, **input, 0)); !set) {
    return undo(set.error());
  }
  for (auto message : {mf::Message::NotifyBeginStreaming, mf::Message::NotifyStartOfStream}) {
    if (auto sent = check((*transform)->process_message(message)); !sent) {
      return undo(sent.error());
    }
  }
  // The encoder now owns the transform and the COM initialisation, and release() takes over from
  // undo.
  std::unique_ptr<AacEncoder> encoder(new AacEncoder(std::move(*transform)));
  // A missing output type or blob does not fail creation; asc_ is then simply empty.
  if (auto type = encoder->transform_->get_output_current_type(0)) {
    encoder->asc_ = (*type)->get_blob(mf::guids::kMtUserData).value_or(std::vector<std::uint8_t>{});
  }
  return encoder;
}

bool AacEncoder::encode_pcm(std::span<const std::uint8_t> pcm, std::int64_t time) {
  if (pcm.size() < 4) {
    return true;
  }
  // The caller's time counts for the first buffer alone. If that one holds 480 frames at
  // 1,000,000, the next buffer is stamped 1,100,000 whatever time it brings.
  std::int64_t t = next_input_time_.value_or(time);
  auto frames = static_cast<std::int64_t>(pcm.size() / kBytesPerFrame);
  std::int64_t duration = frames_to_ticks(frames);
  // The timeline advances before the feed is tried, so a buffer that fails still takes up its span
  // and later ones keep their place.
  next_input_time_ = base::sat_add(t, duration);
  auto fed = [&]() -> std::expected<void, AacEncoderError> {
    if (pcm.size() % kBytesPerFrame != 0) {
      return std::unexpected(AacEncoderError{AacEncoderError::Kind::UnalignedPcm, {}});
    }
    if (!transform_) {
      return std::unexpected(windows(Error{platform::win32::kEPointer}));
    }
    auto sample = object(mf::mf_create_sample());
    if (!sample) {
      return std::unexpected(sample.error());
    }
    // Media Foundation buffer lengths are 32-bit, so the size is checked before the casts below
    // could truncate it.
    if (pcm.size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(AacEncoderError{AacEncoderError::Kind::OutputTooLarge, {}});
    }
    auto buffer = object(mf::mf_create_memory_buffer(static_cast<std::uint32_t>(pcm.size())));
    if (!buffer) {
      return std::unexpected(buffer.error());
    }
    auto locked = (*buffer)->lock();
    if (!locked) {
      return std::unexpected(windows(locked.error()));
    }
    std::memcpy(locked->data, pcm.data(), pcm.size());
    if (auto r = check((*buffer)->unlock()); !r) {
      return r;
    }
    // A new memory buffer has a current length of 0; without this call the transform would see no
    // data in it.
    if (auto r = check((*buffer)->set_current_length(static_cast<std::uint32_t>(pcm.size()))); !r) {
      return r;
    }
    (*sample)->add_buffer(*buffer);
    (*sample)->set_sample_time(std::max<std::int64_t>(t, 0));
    (*sample)->set_sample_duration(std::max<std::int64_t>(1, duration));
    if (auto r = check(transform_->process_input(0, *sample, 0)); !r) {
      return r;
    }
    // Output is emptied after each input, because a transform with output pending may refuse the
    // next process_input.
    auto out = harvest_output();
    if (!out) {
      return std::unexpected(out.error());
    }
    packets_.insert(packets_.end(), std::make_move_iterator(out->begin()),
                    std::make_move_iterator(out->end()));
    return {};
  }();
  if (!fed) {
    TORVEX_WARN(kTarget, "AAC encode failed during save-time clip mix",
                log::display("error", fed.error().text()));
    return false;
  }
  return true;
}

// Pulls packets until the transform asks for more input, which is the normal way out of the loop.
// Any other error ends the call and drops the packets gathered in it. Needs a non-null transform_,
// which both callers check first.
std::expected<std::vector<AacPacket>, AacEncoderError> AacEncoder::harvest_output() {
  std::vector<AacPacket> out;
  while (true) {
    auto sample = object(mf::mf_create_sample());
    if (!sample) {
      return std::unexpected(sample.error());
    }
    auto info = transform_->get_output_stream_info(0);
    if (!info) {
      return std::unexpected(windows(info.error()));
    }
    // Some transforms allocate their own output samples. In that case data.sample goes in empty
    // and comes back filled; otherwise the caller has to attach a sample with a large enough
    // buffer.
    bool provides = (info->flags & mf::kOutputStreamProvidesSamples) != 0;
    std::shared_ptr<mf::MediaBuffer> own;
    mf::OutputDataBuffer data;
    if (!provides) {
      auto buffer = object(mf::mf_create_memory_buffer(std::max(info->size, kMinOutputBuffer)));
      if (!buffer) {
        return std::unexpected(buffer.error());
      }
      own = *buffer;
      (*sample)->add_buffer(own);
      data.sample = *sample;
    }
    auto processed = transform_->process_output(0, data);
    if (!processed) {
      if (processed.error().code == mf::kMfETransformNeedMoreInput) {
        return out;
      }
      return std::unexpected(windows(processed.error()));
    }
    if (!data.sample) {
      return std::unexpected(windows(Error{0}));
    }
    std::shared_ptr<mf::MediaBuffer> bytes = own;
    if (provides) {
      auto joined = object(data.sample->convert_to_contiguous_buffer());
      if (!joined) {
        return std::unexpected(joined.error());
      }
      bytes = *joined;
    }
    auto locked = bytes->lock();
    if (!locked) {
      return std::unexpected(windows(locked.error()));
    }
    // The bytes are copied out before unlock, since the locked pointer is not valid afterwards.
    std::vector<std::uint8_t> unit(locked->data, locked->data + locked->current_length);
    (void)bytes->unlock();
    if (unit.empty()) {
      continue;
    }
    AacPacket packet;
    packet.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(unit));
    packet.start_time = data.sample->get_sample_time().value_or(0);
    auto duration = data.sample->get_sample_duration();
    // A reported duration is raised to at least 1 tick, so no packet has a zero or negative span.
    packet.duration = duration ? std::max<std::int64_t>(*duration, 1) : kAacFrameTicks;
    packet.sample_rate = 48'000;
    packet.channel_count = 2;
    out.push_back(std::move(packet));
  }
}

// Returns just the packets that were still inside the transform; those collected by encode_pcm
// stay in packets_. A second call finds no transform and returns the kEPointer error.
std::expected<std::vector<AacPacket>, AacEncoderError> AacEncoder::finish() {
  auto result = [&]() -> std::expected<std::vector<AacPacket>, AacEncoderError> {
    if (!transform_) {
      return std::unexpected(windows(Error{platform::win32::kEPointer}));
    }
    // End of stream has to precede the drain, which makes the transform give out what it was
    // holding back for further input.
    for (auto message : {mf::Message::NotifyEndOfStream, mf::Message::CommandDrain}) {
      if (auto sent = check(transform_->process_message(message)); !sent) {
        return std::unexpected(sent.error());
      }
    }
    return harvest_output();
  }();
  release();
  asc_.clear();
  return result;
}

// Each state needs a non-null encoder. The result joins state.packets and the drained tail, in
// that order; the encoder's own packets() are not read here, so they must already have been moved
// into state.packets.
std::expected<std::vector<FinishedAacTrack>, AacEncoderError> encode_aac_track(
    std::map<std::string, AacTrackState> tracks) {
  std::vector<FinishedAacTrack> out;
  for (auto& [key, state] : tracks) {
    auto drained = state.encoder->finish();
    if (!drained) {
      return std::unexpected(drained.error());
    }
    state.packets.insert(state.packets.end(), std::make_move_iterator(drained->begin()),
                         std::make_move_iterator(drained->end()));
    out.push_back({key, std::move(state.packets)});
  }
  return out;
}

}  // namespace torvex::adapters::recording::audio
