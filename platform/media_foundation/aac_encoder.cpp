/*
 * Turns 16-bit PCM into AAC access units through a transform that a script can make fail at chosen
 * steps. A caller sets the output type, which opens the core encoder, then the input type, then
 * alternates process_input and process_output and ends with a drain. PCM gathers in Impl until a
 * frame is full, goes to AacLcCore as float planes and comes back in the core's ready queue, which
 * process_output empties one unit per call. The script, the recorded input times and the counters
 * are process-wide or per-thread state, which the functions at the end set, read or reset.
 */
#include "platform/media_foundation/aac_encoder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/media_foundation/aac_lc_core.h"
#include "platform/media_foundation/aac_sim.h"

namespace torvex::platform::media_foundation {
namespace {

constexpr int kRate = 48'000;
constexpr int kFrameSamples = AacLcCore::kFrameSamples;
// Reported to callers that bring their own buffer. process_output compares each unit's real size
// with the buffer it is given, not with this.
constexpr std::uint32_t kOutputBufferSize = 8192;

// Not recursive: code that holds it must not call script() or set_aac_script().
std::mutex g_script_mutex;
sim::media_foundation::AacScript g_script;
std::atomic<std::int64_t> g_live{0};
// Successful co_initialize_ex calls not yet undone, summed over threads; t_com_depth counts those
// of one thread.
std::atomic<std::int64_t> g_com_outstanding{0};
std::vector<std::int64_t> g_input_times;  // under g_script_mutex
thread_local std::int64_t t_com_depth = 0;
thread_local std::optional<sim::media_foundation::AacScript> t_script;

// The calling thread's own script wins over the shared one and needs no lock. The result is a
// copy, so the mutex is not held while it is used.
sim::media_foundation::AacScript script() {
  if (t_script) {
    return *t_script;
  }
  std::lock_guard lock(g_script_mutex);
  return g_script;
}

// An absent key fails just as a wrong value does, so callers need no separate check for presence.
bool has_u32(const MediaType& type, const Guid& key, std::uint32_t value) {
  auto got = type.get_uint32(key);
  return got && *got == value;
}

bool has_guid(const MediaType& type, const Guid& key, const Guid& value) {
  auto got = type.get_guid(key);
  return got && *got == value;
}

// Failed leaves the switch for the last return, so E_FAIL is also the answer for a value outside
// the enum.
Error core_error(AacCoreError e) {
  switch (e) {
    case AacCoreError::NoEncoder:
      return Error{kRegdbEClassNotReg};
    case AacCoreError::OutOfMemory:
      return Error{win32::kEOutOfMemory};
    case AacCoreError::Failed:
      break;
  }
  return Error{win32::kEFail};
}

}  // namespace

struct AacEncoderTransform::Impl {
  // Copied at construction, so a script set later does not reach a live transform.
  sim::media_foundation::AacScript script;
  std::shared_ptr<MediaType> output_type;
  bool input_set = false;
  int rate = kRate;
  int channels = 2;
  std::unique_ptr<AacLcCore> core;
  std::vector<std::int16_t> pending;  // interleaved samples not yet in a frame
  std::size_t pending_at = 0;         // the first of them; the rest are sent
  // One scratch plane per channel, refilled for each frame. The core copies the samples before
  // encode() returns, so the planes can be reused at once.
  std::vector<std::vector<float>> planes;
  std::optional<std::int64_t> first_time;
  std::uint64_t packets_out = 0;
  // Calls to process_input, refused ones included. The script compares this count to choose the
  // call from which failures begin.
  std::uint32_t inputs = 0;
  std::uint32_t outputs = 0;
  // Set by the first drain and never cleared: no input is accepted afterwards.
  bool drained = false;

  // Dereferences core, so callers must first check that it is open.
  std::deque<std::vector<std::uint8_t>>& ready() { return core->ready(); }

  std::expected<void, Error> open() {
    // The clip save encodes several tracks at once within a time budget:
    // the cheaper search for the signal that still holds the bitrate.
    auto opened = AacLcCore::open(rate, channels, AacCoder::Auto);
    if (!opened) {
      return std::unexpected(core_error(opened.error()));
    }
    core = std::move(*opened);
    planes.assign(static_cast<std::size_t>(channels), std::vector<float>(kFrameSamples));
    return {};
  }

  // Counts interleaved values, not samples per channel: 600 in stereo are 300 samples per channel.
  std::size_t pending_samples() const { return pending.size() - pending_at; }

  // Splits the next interleaved values into planes: in stereo, sample 3 of channel 1 is in[2 * 3 +
  // 1]. `samples` is per channel; it must not exceed kFrameSamples, the length of a plane, and
  // pending must hold that many.
  std::expected<void, Error> send(int samples) {
    std::array<const float*, 8> heads{};
    const std::int16_t* in = pending.data() + pending_at;
    for (int c = 0; c < channels; ++c) {
      auto& plane = planes[static_cast<std::size_t>(c)];
      for (int i = 0; i < samples; ++i) {
        // Maps the int16 range onto [-1, 1): -32768 becomes -1.0 and 16384 becomes 0.5.
        plane[static_cast<std::size_t>(i)] = static_cast<float>(in[channels * i + c]) / 32768.0f;
      }
      heads[static_cast<std::size_t>(c)] = plane.data();
    }
    // Moving the rest forward per frame would cost a whole input per frame.
    pending_at += static_cast<std::size_t>(channels * samples);
    if (pending_at == pending.size()) {
      pending.clear();
      pending_at = 0;
    }
    if (auto sent =
            core->encode(std::span(heads.data(), static_cast<std::size_t>(channels)), samples);
        !sent) {
      return std::unexpected(core_error(sent.error()));
    }
    return {};
  }
};

std::expected<win32::Hresult, Error> co_initialize_ex(std::uint32_t) {
  // A scripted failure leaves both counters alone, so a failed call needs no co_uninitialize.
  if (auto failure = script().co_initialize_failure) {
    return std::unexpected(Error{*failure});
  }
  ++g_com_outstanding;
  // A nested call also succeeds, with S_FALSE, and needs its own co_uninitialize.
  return ++t_com_depth == 1 ? win32::kSOk : kSFalse;
}

void co_uninitialize() {
  // A call with no matching initialisation on this thread is ignored, which keeps the depth from
  // going below zero.
  if (t_com_depth > 0) {
    --t_com_depth;
    --g_com_outstanding;
  }
}

AacEncoderTransform::AacEncoderTransform() : impl_(std::make_unique<Impl>()) {
  impl_->script = script();
  ++g_live;
}

// Defined here because Impl is incomplete in the header and unique_ptr needs the full type to
// delete it. Destroying the core also waits for its worker threads.
AacEncoderTransform::~AacEncoderTransform() { --g_live; }

std::expected<void, Error> AacEncoderTransform::set_output_type(std::uint32_t stream,
                                                                const MediaType& type,
                                                                std::uint32_t) {
  if (impl_->script.output_type_failure) {
    return std::unexpected(Error{*impl_->script.output_type_failure});
  }
  if (stream != 0) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  // 44.1 or 48 kHz, mono, stereo or 5.1; the bitrate and payload type may
  // be left out, but not set to anything else.
  const std::uint32_t rate = type.get_uint32(guids::kMtAudioSamplesPerSecond).value_or(0);
  // A missing rate or channel count becomes 0, which matches none of the accepted values below.
  const std::uint32_t channels = type.get_uint32(guids::kMtAudioNumChannels).value_or(0);
  auto absent_or = [&](const Guid& key, std::uint32_t value) {
    return !type.get_uint32(key) || has_u32(type, key, value);
  };
  // The 20,000 bytes per second required here are the same rate as the optional 160,000 bits per
  // second.
  bool ok = has_guid(type, guids::kMtMajorType, guids::kMediaTypeAudio) &&
            has_guid(type, guids::kMtSubtype, guids::kFormatAac) &&
            has_u32(type, guids::kMtAudioBitsPerSample, 16) && (rate == 44'100 || rate == kRate) &&
            (channels == 1 || channels == 2 || channels == 6) &&
            has_u32(type, guids::kMtAudioAvgBytesPerSecond, 20'000) &&
            absent_or(guids::kMtAvgBitrate, 160'000) && absent_or(guids::kMtAacPayloadType, 0);
  if (!ok) {
    return std::unexpected(Error{kMfEInvalidType});
  }
  // Rate and channels are stored first because open() reads them. If it fails, core stays null and
  // no output type is kept, so set_input_type and process_input go on refusing.
  if (!impl_->core) {
    impl_->rate = static_cast<int>(rate);
    impl_->channels = static_cast<int>(channels);
    if (auto opened = impl_->open(); !opened) {
      return opened;
    }
  }
  // The caller's type is const, so the decoder configuration goes into a copy; it exists only once
  // the core is open. A new object also leaves a pointer handed out earlier unchanged.
  auto current = std::make_shared<MediaType>();
  type.copy_all_items(*current);
  current->set_blob(guids::kMtUserData, impl_->core->audio_specific_config());
  impl_->output_type = std::move(current);
  return {};
}

std::expected<void, Error> AacEncoderTransform::set_input_type(std::uint32_t stream,
                                                               const MediaType& type,
                                                               std::uint32_t) {
  if (impl_->script.input_type_failure) {
    return std::unexpected(Error{*impl_->script.input_type_failure});
  }
  if (stream != 0) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  // The output type comes first because it fixes the rate and channel count the input is compared
  // with.
  if (!impl_->output_type) {
    return std::unexpected(Error{kMfETransformTypeNotSet});
  }
  const auto rate = static_cast<std::uint32_t>(impl_->rate);
  const auto channels = static_cast<std::uint32_t>(impl_->channels);
  auto bitrate = type.get_uint32(guids::kMtAvgBitrate);
  // For stereo at 48 kHz: block alignment 4, 192,000 bytes per second and, if given, a bitrate of
  // 1,536,000.
  bool ok = has_guid(type, guids::kMtMajorType, guids::kMediaTypeAudio) &&
            has_guid(type, guids::kMtSubtype, guids::kFormatPcm) &&
            has_u32(type, guids::kMtAudioBitsPerSample, 16) &&
            has_u32(type, guids::kMtAudioSamplesPerSecond, rate) &&
            has_u32(type, guids::kMtAudioNumChannels, channels) &&
            has_u32(type, guids::kMtAudioBlockAlignment, 2 * channels) &&
            has_u32(type, guids::kMtAudioAvgBytesPerSecond, 2 * channels * rate) &&
            (!bitrate || *bitrate == 16 * channels * rate);
  if (!ok) {
    return std::unexpected(Error{kMfEInvalidType});
  }
  impl_->input_set = true;
  return {};
}

std::expected<std::shared_ptr<MediaType>, Error> AacEncoderTransform::get_output_current_type(
    std::uint32_t stream) const {
  if (stream != 0 || !impl_->output_type) {
    return std::unexpected(Error{kMfETransformTypeNotSet});
  }
  return impl_->output_type;
}

std::expected<OutputStreamInfo, Error> AacEncoderTransform::get_output_stream_info(
    std::uint32_t stream) const {
  if (stream != 0) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  // The flag tells the caller who allocates the output sample, and matches the branch
  // process_output takes.
  return OutputStreamInfo{impl_->script.provides_samples ? kOutputStreamProvidesSamples : 0u,
                          kOutputBufferSize, 0};
}

std::expected<void, Error> AacEncoderTransform::process_message(Message message) {
  Impl& s = *impl_;
  switch (message) {
    case Message::NotifyBeginStreaming:
      if (s.script.begin_streaming_failure) {
        return std::unexpected(Error{*s.script.begin_streaming_failure});
      }
      return {};
    case Message::CommandDrain: {
      if (s.script.drain_failure) {
        return std::unexpected(Error{*s.script.drain_failure});
      }
      // Checked before drained is set, so a drain that comes too early does not close the
      // transform.
      if (!s.core || !s.input_set) {
        return std::unexpected(Error{kMfETransformTypeNotSet});
      }
      if (s.drained) {
        return {};
      }
      // A repeated drain returns success above without reaching the core, which refuses a second
      // drain.
      s.drained = true;
      // The remainder goes out as one short frame, before the core is drained because the core
      // takes no frames after that. The division is exact, since process_input refuses partial
      // sample groups.
      if (s.pending_samples() > 0) {
        if (auto sent = s.send(static_cast<int>(s.pending_samples()) / s.channels); !sent) {
          return sent;
        }
      }
      if (auto flushed = s.core->drain(); !flushed) {
        return std::unexpected(core_error(flushed.error()));
      }
      return {};
    }
    default:
      return {};
  }
}

std::expected<void, Error> AacEncoderTransform::process_input(std::uint32_t stream,
                                                              const std::shared_ptr<Sample>& sample,
                                                              std::uint32_t) {
  Impl& s = *impl_;
  // Counting starts at 0: with process_input_failure_at at 2, the third call and those after it
  // fail.
  if (s.script.process_input_failure && s.inputs >= s.script.process_input_failure_at) {
    ++s.inputs;
    return std::unexpected(Error{*s.script.process_input_failure});
  }
  ++s.inputs;
  if (stream != 0 || !sample) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  if (!s.core || !s.input_set) {
    return std::unexpected(Error{kMfETransformTypeNotSet});
  }
  // The caller must take the waiting units before offering more. A refused sample is not consumed
  // and can be offered again, unless the transform has been drained.
  if (!s.ready().empty() || s.drained) {
    return std::unexpected(Error{kMfENotAccepting});
  }
  auto joined = sample->convert_to_contiguous_buffer();
  if (!joined) {
    return std::unexpected(joined.error());
  }
  auto locked = (*joined)->lock();
  if (!locked) {
    return std::unexpected(locked.error());
  }
  std::uint32_t bytes = locked->current_length;
  // A sample group is 2 bytes per channel, so 6 bytes of stereo are refused. An empty buffer
  // passes and adds nothing.
  if (bytes % (2 * static_cast<std::uint32_t>(s.channels)) != 0) {
    (void)(*joined)->unlock();
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  if (s.script.record_input_times) {
    std::lock_guard lock(g_script_mutex);
    g_input_times.push_back(sample->get_sample_time().value_or(0));
  }
  // Only the first accepted input sets the base time. Later stamps do not move the output times,
  // so gaps between inputs do not show there.
  if (!s.first_time) {
    s.first_time = sample->get_sample_time().value_or(0);
  }
  std::size_t at = s.pending.size();
  s.pending.resize(at + bytes / 2);
  // Joins little-endian byte pairs: 0x34, 0x12 gives 0x1234, and 0xFF, 0xFF wraps to -1 in the
  // cast.
  for (std::uint32_t i = 0; i < bytes / 2; ++i) {
    s.pending[at + i] =
        static_cast<std::int16_t>(locked->data[2 * i] | (locked->data[2 * i + 1] << 8));
  }
  (void)(*joined)->unlock();
  // One input can fill several frames: 5,000 stereo values make two frames of 2,048 and leave 904.
  while (s.pending_samples() >= static_cast<std::size_t>(s.channels) * kFrameSamples) {
    if (auto sent = s.send(kFrameSamples); !sent) {
      return sent;
    }
  }
  // Less than a frame is left: keep it at the front for the next input.
  s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(s.pending_at));
  s.pending_at = 0;
  return {};
}

std::expected<void, Error> AacEncoderTransform::process_output(std::uint32_t,
                                                               OutputDataBuffer& buffer) {
  Impl& s = *impl_;
  if (s.script.process_output_failure && s.outputs >= s.script.process_output_failure_at) {
    ++s.outputs;
    return std::unexpected(Error{*s.script.process_output_failure});
  }
  ++s.outputs;
  // Also the answer once a drained transform has handed out its last unit, so callers can loop
  // until they see it.
  if (!s.core || s.ready().empty()) {
    return std::unexpected(Error{kMfETransformNeedMoreInput});
  }
  std::vector<std::uint8_t> unit = std::move(s.ready().front());
  s.ready().pop_front();
  std::shared_ptr<MediaBuffer> target;
  // Either a new sample with a buffer of exactly the unit's size, or the first buffer of the
  // caller's sample.
  if (s.script.provides_samples) {
    buffer.sample = std::make_shared<Sample>();
    target = std::make_shared<MediaBuffer>(static_cast<std::uint32_t>(unit.size()));
    buffer.sample->add_buffer(target);
  } else {
    if (!buffer.sample || buffer.sample->buffer_count() == 0) {
      return std::unexpected(Error{win32::kEInvalidArg});
    }
    target = *buffer.sample->get_buffer_by_index(0);
    if (target->max_length() < unit.size()) {
      return std::unexpected(Error{kMfEBufferTooSmall});
    }
  }
  auto locked = target->lock();
  if (!locked) {
    return std::unexpected(locked.error());
  }
  std::memcpy(locked->data, unit.data(), unit.size());
  (void)target->unlock();
  (void)target->set_current_length(static_cast<std::uint32_t>(unit.size()));
  std::int64_t k = static_cast<std::int64_t>(s.packets_out++);
  // Computed from the packet index rather than by adding durations, so rounding does not build up:
  // at 48 kHz packet 3 is at 640,000, not 3 * 213,333 = 639,999. The 128-bit product cannot
  // overflow before the division.
  std::int64_t time =
      s.first_time.value_or(0) +
      static_cast<std::int64_t>((static_cast<__int128>(k) * kFrameSamples * 10'000'000) / s.rate);
  if (!s.script.output_without_time) {
    buffer.sample->set_sample_time(time);
  }
  // The default is rounded down: 213,333 at 48 kHz and 232,199 at 44.1 kHz.
  if (!s.script.output_without_duration) {
    buffer.sample->set_sample_duration(
        s.script.output_duration.value_or(std::int64_t{kFrameSamples} * 10'000'000 / s.rate));
  }
  return {};
}

std::expected<std::shared_ptr<AacEncoderTransform>, Error> co_create_instance(const Guid& clsid,
                                                                              std::uint32_t) {
  if (clsid != guids::kClsidAacMftEncoder) {
    return std::unexpected(Error{kRegdbEClassNotReg});
  }
  if (auto failure = script().create_failure) {
    // A scripted failure code of 0 means success with a null pointer, so callers must check the
    // pointer as well as the result.
    if (*failure == 0) {
      return std::shared_ptr<AacEncoderTransform>();
    }
    return std::unexpected(Error{*failure});
  }
  return std::make_shared<AacEncoderTransform>();
}

}  // namespace torvex::platform::media_foundation

namespace torvex::platform::sim::media_foundation {

void set_aac_script(const AacScript& script) {
  std::lock_guard lock(platform::media_foundation::g_script_mutex);
  platform::media_foundation::g_script = script;
}

// Affects the calling thread only; nullopt returns it to the shared script.
void set_thread_aac_script(std::optional<AacScript> script) {
  platform::media_foundation::t_script = std::move(script);
}

// Clears the calling thread's script but not those of other threads; the live count and the
// per-thread COM depths stay as they are. The mutex is taken only after set_aac_script has
// released it.
void reset_aac() {
  set_aac_script({});
  set_thread_aac_script(std::nullopt);
  platform::media_foundation::g_com_outstanding = 0;
  std::lock_guard lock(platform::media_foundation::g_script_mutex);
  platform::media_foundation::g_input_times.clear();
}

std::int64_t com_init_depth() { return platform::media_foundation::t_com_depth; }

std::int64_t com_init_outstanding() { return platform::media_foundation::g_com_outstanding.load(); }

// Returns a copy made under the lock, so other threads may go on recording while the caller reads
// it.
std::vector<std::int64_t> aac_input_times() {
  std::lock_guard lock(platform::media_foundation::g_script_mutex);
  return platform::media_foundation::g_input_times;
}

std::int64_t live_aac_transforms() { return platform::media_foundation::g_live.load(); }

}  // namespace torvex::platform::sim::media_foundation
