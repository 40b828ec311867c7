/*
 * Simulates audio capture from device lookup to packet delivery. An enumerator yields devices that
 * are indexes into the simulated world, a device activates a client, and client and capture client
 * share one stream. The stream must be initialized, given its event and started before packets
 * flow; each packet is then fetched and released in turn. Scripted packets are all pending from
 * the start, while sine and WAV sources follow the clock. Calls consult the fault table first, so
 * a scripted failure comes before the ordinary checks.
 */
#include "platform/wasapi/wasapi.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <numbers>

#include <fmt/format.h>

#include "platform/clock/performance_counter.h"
#include "platform/wasapi/world.h"
#include "platform/win32/wide.h"

namespace torvex::platform::wasapi {
namespace {

using sim::wasapi::Point;

// At 48,000 frames a second, 480 frames last 10 ms; as stereo 32-bit floats they take 480 * 2 * 4
// = 3840 bytes.
constexpr std::uint32_t kPacketFrames = 480;
constexpr std::int64_t kRate = 48'000;

std::unexpected<Error> failed(Hresult code) { return std::unexpected(Error{code}); }

/// The scripted outcome of an object-returning call at `point`.
template <class T>
std::optional<std::expected<std::shared_ptr<T>, Error>> scripted(Point point) {
  if (auto code = detail::fault(point)) {
    // Code 0 is success with a null pointer, so a caller has to test the pointer as well as the
    // expected. nullopt at the end tells the calling function to carry on normally.
    if (*code == 0) return std::shared_ptr<T>();
    return failed(*code);
  }
  return std::nullopt;
}

// COM is initialized per thread, so one thread's calls don't enable another's;
// create_device_enumerator tests this count.
thread_local int t_com_depth = 0;

std::int64_t qpc_100ns() {
  auto freq = clock::query_performance_frequency();
  auto count = clock::query_performance_counter();
  if (!freq || !count || *freq <= 0) return 0;
  // The product needs 128 bits: a count of 10^12 times 10^7 is 10^19, beyond the signed 64-bit
  // range. An unavailable counter gives 0.
  return static_cast<std::int64_t>(static_cast<__int128>(*count) * 10'000'000 / *freq);
}

std::uint16_t le16(const std::vector<char>& b, std::size_t at) {
  // The casts stop bytes of 0x80 and above from being sign-extended. Bytes 80 BB give 0xBB80,
  // which is 48000. The caller ensures that at + 1 is in range.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t le32(const std::vector<char>& b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) |
         (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

/// Interleaved stereo floats of a 48 kHz stereo float WAV; empty when the
/// file is not one.
std::vector<float> read_float_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that can't be opened yields no bytes and ends here as well.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return {};
  }
  bool format_ok = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = le32(bytes, at + 4);
    const std::size_t body = at + 8;
    // A chunk that claims more bytes than the file holds ends the search, and the result is empty.
    if (body + size > bytes.size()) break;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      const auto tag = le16(bytes, body);
      // Channels are at offset 2 of the chunk body, the rate at 4 and the bits per sample at 14;
      // the size test of 16 covers them all.
      format_ok = (tag == kWaveFormatIeeeFloat || tag == kWaveFormatExtensible) &&
                  le16(bytes, body + 2) == 2 && le32(bytes, body + 4) == kRate &&
                  le16(bytes, body + 14) == 32;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && format_ok) {
      // Reached only after a matching format chunk. A trailing partial sample is dropped: 10 bytes
      // give 2 floats.
      std::vector<float> samples(size / 4);
      if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + body, samples.size() * 4);
      return samples;
    }
    // RIFF chunks are padded to an even length: a 5-byte body at 20 puts the next chunk at 20 + 5
    // + 1 = 26.
    at = body + size + (size & 1);
  }
  return {};
}

bool accepted_format(const WaveFormat& f, const sim::wasapi::Endpoint& config) {
  // A block is one frame: 2 channels of 4 bytes make 8.
  const bool float_stereo = f.channels == 2 && f.samples_per_sec == kRate &&
                            f.bits_per_sample == 32 && f.block_align == 8;
  if (!float_stereo) return false;
  if (f.format_tag == kWaveFormatExtensible) {
    // 22 is the number of extra bytes that the extensible format carries after the plain one. The
    // two refuse flags act independently, so a test can force the caller onto either form.
    return f.cb_size == 22 && f.subformat_ieee_float && !config.refuse_extensible;
  }
  return f.format_tag == kWaveFormatIeeeFloat && !config.refuse_plain;
}

}  // namespace

// Copies of an Event share this state. next_due is installed by a stream and tells a waiter when
// the next packet is ready, so no producer thread has to signal it.
struct Event::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool signaled = false;
  bool closed = false;
  std::function<std::optional<clock::SteadyTime>()> next_due;
};

void Event::set() {
  {
    std::lock_guard lock(state_->mutex);
    state_->signaled = true;
  }
  state_->cv.notify_all();
}

// Waits until the event is set, the timeout passes or the stream's next packet falls due,
// whichever is first. With a timeout of 200 ms and a packet due in 10 ms, it returns Signaled
// after 10 ms.
std::expected<Event::Wait, Error> Event::wait(std::chrono::milliseconds timeout) {
  if (auto code = detail::fault(Point::Wait)) return failed(*code);
  auto clock = clock::default_clock();
  std::unique_lock lock(state_->mutex);
  if (state_->closed) return failed(win32::hresult_from_win32(6));
  auto deadline = clock->now_steady() + timeout;
  // Called with the event's mutex held, so the callback must not set or wait on the same event.
  std::optional<clock::SteadyTime> due = state_->next_due ? state_->next_due() : std::nullopt;
  if (due && *due < deadline) deadline = *due;
  const bool signaled =
      clock->wait_until(lock, state_->cv, deadline, [&] { return state_->signaled; });
  // Behaves as an auto-reset event: one set satisfies one wait.
  state_->signaled = false;
  // A due time counts as a signal although nobody called set. If the timeout was the earlier
  // deadline, the clock hasn't reached due and the result is Timeout.
  if (signaled || (due && clock->now_steady() >= *due)) return Wait::Signaled;
  return Wait::Timeout;
}

std::expected<Event, Error> create_event() {
  if (auto code = detail::fault(Point::CreateEvent)) return failed(*code);
  return Event(std::make_shared<Event::State>());
}

std::expected<void, Error> close_event(Event& event) {
  std::lock_guard lock(event.state()->mutex);
  if (event.state()->closed) return failed(win32::hresult_from_win32(6));
  event.state()->closed = true;
  // Drops the stream's callback, so a closed event no longer refers to the stream. A second close
  // fails with code 6.
  event.state()->next_due = nullptr;
  return {};
}

std::expected<Hresult, Error> co_initialize_ex() {
  if (auto code = detail::fault(Point::CoInitialize)) return failed(*code);
  // The first call on a thread gives S_OK and nested ones give S_FALSE. Both raise the depth and
  // need a matching co_uninitialize; a scripted failure doesn't.
  return t_com_depth++ == 0 ? win32::kSOk : kSFalse;
}

void co_uninitialize() {
  if (t_com_depth > 0) --t_com_depth;
}

// Stream ------------------------------------------------------------------

namespace detail {

// An absent endpoint id marks process loopback, which invalidate_endpoint can't reach. The live
// count raised here is lowered by the destructor.
StreamImpl::StreamImpl(std::string target, std::optional<std::string> endpoint_id,
                       const sim::wasapi::Endpoint& config)
    : target_(std::move(target)), endpoint_id_(std::move(endpoint_id)), config_(config) {
  client_born();
}

StreamImpl::~StreamImpl() {
  // The event can outlive the stream, and its callback holds a raw this. Clearing it under the
  // event's mutex also waits for a callback that is running on another thread.
  if (event_) {
    std::lock_guard lock(event_->state()->mutex);
    event_->state()->next_due = nullptr;
  }
  client_died();
}

bool StreamImpl::invalidated() const {
  if (endpoint_id_ && endpoint_invalidated(*endpoint_id_)) return true;
  // Counts released packets: with a limit of 3, calls fail after the third release. A limit of 0
  // already makes initialize fail.
  return config_.invalidate_after_packets && delivered_ >= *config_.invalidate_after_packets;
}

bool StreamImpl::real_time() const {
  return !std::holds_alternative<sim::wasapi::Script>(config_.source);
}

std::expected<void, Error> StreamImpl::initialize(ShareMode mode, std::uint32_t flags,
                                                  const WaveFormat& format) {
  if (initialized_) return failed(win32::hresult(0x88890002));
  const bool ok = mode == ShareMode::Shared && accepted_format(format, config_);
  // Recorded before the outcome is returned, so refused attempts appear too. The accepted flag
  // speaks for mode and format only; an invalidated device still fails afterwards. A refusal
  // leaves the stream uninitialized, so another format can be tried.
  record_initialize({target_, flags, format, ok});
  if (!ok) return failed(kAudclntEUnsupportedFormat);
  if (invalidated()) return failed(kAudclntEDeviceInvalidated);
  initialized_ = true;
  return {};
}

std::expected<void, Error> StreamImpl::set_event(const Event& event) {
  if (auto code = fault(Point::SetEventHandle)) return failed(*code);
  if (!initialized_) return failed(kAudclntENotInitialized);
  // Keeping a copy holds the shared event state alive for start and the destructor. The callback
  // captures this, which is why the destructor has to remove it.
  event_ = event;
  std::lock_guard lock(event.state()->mutex);
  event.state()->next_due = [this] { return next_due(); };
  return {};
}

std::expected<void, Error> StreamImpl::start() {
  if (auto code = fault(Point::Start)) return failed(*code);
  if (!initialized_) return failed(kAudclntENotInitialized);
  if (invalidated()) return failed(kAudclntEDeviceInvalidated);
  clock_ = clock::default_clock();
  // Both time bases are taken together: the steady time decides when packets are due, and the
  // counter value stamps them.
  start_steady_ = clock_->now_steady();
  start_qpc_ = qpc_100ns();
  if (const auto* wav = std::get_if<sim::wasapi::WavFile>(&config_.source)) {
    wav_ = read_float_wav(wav->path);
  }
  started_ = true;
  // A scripted stream has no due times, so the event is set once here; without that, a waiter
  // would sit out its timeout. No later signal follows, so the reader should drain the pending
  // packets.
  if (event_ && !real_time()) event_->set();
  return {};
}

std::expected<void, Error> StreamImpl::stop() {
  if (auto code = fault(Point::Stop)) return failed(*code);
  started_ = false;
  return {};
}

// A packet is due once its last frame has been recorded: with nothing produced that is 480 frames
// or 10 ms after the start, and with 480 produced it is 20 ms. Stopped and scripted streams have
// no due time.
std::optional<clock::SteadyTime> StreamImpl::next_due() const {
  if (!started_ || !real_time()) return std::nullopt;
  const auto due_ns =
      static_cast<std::int64_t>((produced_ + kPacketFrames) * 1'000'000'000 / kRate);
  return start_steady_ + std::chrono::nanoseconds(due_ns);
}

std::expected<std::uint32_t, Error> StreamImpl::next_packet_size() {
  if (auto code = fault(Point::GetNextPacketSize)) return failed(*code);
  if (invalidated()) return failed(kAudclntEDeviceInvalidated);
  if (!started_) return 0u;
  if (const auto* script = std::get_if<sim::wasapi::Script>(&config_.source)) {
    // What is pending in all: a zero-frame packet ahead of others is still read.
    std::uint32_t pending = 0;
    // Three packets of 480 frames report 1440, then 960, 480 and 0. get_buffer moves the index, so
    // the sum falls at the fetch and not at the release.
    for (std::size_t i = next_script_; i < script->packets.size(); ++i) {
      pending += script->packets[i].frames;
    }
    return pending;
  }
  // next_due has a value here, since the stream is started and not scripted. A late reader catches
  // up: 35 ms after the start, three packets can be fetched back to back.
  return clock_->now_steady() >= *next_due() ? kPacketFrames : 0u;
}

std::vector<float> StreamImpl::generated(std::uint64_t first, std::uint32_t frames) const {
  std::vector<float> out(static_cast<std::size_t>(frames) * 2, 0.0f);
  if (const auto* sine = std::get_if<sim::wasapi::Sine>(&config_.source)) {
    const float amplitude = sine->peak / 32767.0f;
    for (std::uint32_t i = 0; i < frames; ++i) {
      // The absolute frame index keeps the wave continuous across packets. Wrapping it each second
      // keeps the angle small and is seamless for whole-number frequencies. At 1000 Hz a cycle is
      // 48 frames, so frame 12 is a quarter turn and reaches the peak.
      const double phase = 2 * std::numbers::pi * sine->hz *
                           static_cast<double>((first + i) % static_cast<std::uint64_t>(kRate)) /
                           static_cast<double>(kRate);
      const float v = amplitude * static_cast<float>(std::sin(phase));
      out[2 * i] = v;
      out[2 * i + 1] = v;
    }
  } else {
    const std::size_t from = static_cast<std::size_t>(first) * 2;
    // Samples beyond the end of the WAV stay 0, so a file that ends inside a packet is padded with
    // silence.
    for (std::size_t i = 0; i < out.size() && from + i < wav_.size(); ++i) out[i] = wav_[from + i];
  }
  return out;
}

std::expected<CaptureBuffer, Error> StreamImpl::get_buffer() {
  if (auto code = fault(Point::GetBuffer)) return failed(*code);
  if (invalidated()) return failed(kAudclntEDeviceInvalidated);
  // Only one packet can be out at a time; it has to be released before the next fetch.
  if (held_) return failed(kAudclntEOutOfOrder);
  CaptureBuffer buffer;
  if (auto* script = std::get_if<sim::wasapi::Script>(&config_.source)) {
    if (!started_ || next_script_ >= script->packets.size()) return buffer;  // buffer empty
    const auto& packet = script->packets[next_script_++];
    // The bytes are copied into the stream, so the pointer handed out stays good until a later
    // get_buffer refills them. Absent data gives a null pointer with the frame count still set.
    held_bytes_ = packet.data.value_or(std::vector<std::uint8_t>{});
    buffer.data = packet.data ? held_bytes_.data() : nullptr;
    buffer.frames = packet.frames;
    buffer.flags = packet.flags;
    buffer.device_position = packet.device_position;
    buffer.qpc_position = packet.qpc_position;
  } else {
    if (!started_ || clock_->now_steady() < *next_due()) return buffer;
    const auto samples = generated(produced_, kPacketFrames);
    held_bytes_.resize(samples.size() * 4);
    std::memcpy(held_bytes_.data(), samples.data(), held_bytes_.size());
    buffer.data = held_bytes_.data();
    buffer.frames = kPacketFrames;
    // With 1000 frames in the file, the packets starting at 0, 480 and 960 carry sound; the one at
    // 1440 is marked silent. An unreadable file leaves no samples, so its first packet is already
    // silent.
    const bool past_wav = std::holds_alternative<sim::wasapi::WavFile>(config_.source) &&
                          produced_ * 2 >= wav_.size();
    buffer.flags = past_wav ? kBufferFlagsSilent : 0;
    buffer.device_position = produced_;
    // Stamps the packet's first frame in 100 ns units: frame 480 lies 480 * 10,000,000 / 48,000 =
    // 100,000 units, or 10 ms, after the start.
    buffer.qpc_position = static_cast<std::uint64_t>(
        start_qpc_ + static_cast<std::int64_t>(produced_ * 10'000'000 / kRate));
    produced_ += kPacketFrames;
  }
  // Set even for a zero-frame scripted packet, which therefore needs a release too. The early
  // returns above leave it unset.
  held_ = buffer.frames;
  return buffer;
}

std::expected<void, Error> StreamImpl::release_buffer(std::uint32_t frames) {
  if (auto code = fault(Point::ReleaseBuffer)) return failed(*code);
  // After an empty fetch nothing is held, and releasing 0 frames is accepted.
  if (!held_) return frames == 0 ? std::expected<void, Error>{} : failed(kAudclntEOutOfOrder);
  // With 480 frames held, a count of 100 is refused and the packet stays held, so the caller can
  // try again.
  if (frames != *held_ && frames != 0) return failed(win32::kEInvalidArg);
  held_.reset();
  ++delivered_;
  return {};
}

}  // namespace detail

// Clients -----------------------------------------------------------------

std::expected<std::uint32_t, Error> CaptureClient::get_next_packet_size() {
  return stream_->next_packet_size();
}
std::expected<CaptureBuffer, Error> CaptureClient::get_buffer() { return stream_->get_buffer(); }
std::expected<void, Error> CaptureClient::release_buffer(std::uint32_t frames) {
  return stream_->release_buffer(frames);
}

// The two unnamed arguments have no effect on the stream.
std::expected<void, Error> AudioClient::initialize(ShareMode mode, std::uint32_t stream_flags,
                                                   std::int64_t, std::int64_t,
                                                   const WaveFormat& format) {
  return stream_->initialize(mode, stream_flags, format);
}
std::expected<void, Error> AudioClient::set_event_handle(const Event& event) {
  return stream_->set_event(event);
}
std::expected<std::shared_ptr<CaptureClient>, Error> AudioClient::get_capture_client() {
  if (auto s = scripted<CaptureClient>(Point::GetService)) return *s;
  if (!stream_->initialized()) return failed(kAudclntENotInitialized);
  // The capture client shares the stream, so the stream and its place in the live count last until
  // both clients are gone.
  return std::make_shared<CaptureClient>(stream_);
}
std::expected<void, Error> AudioClient::start() { return stream_->start(); }
std::expected<void, Error> AudioClient::stop() { return stream_->stop(); }

// Devices -----------------------------------------------------------------

namespace {

// A device stores an index, and the world is read again at each call. After set_world, an older
// device refers to whatever endpoint now has that index, or fails if there is none.
std::expected<sim::wasapi::Endpoint, Error> endpoint_at(std::size_t index) {
  auto w = detail::world();
  if (index >= w.endpoints.size()) return failed(kENotFound);
  return w.endpoints[index];
}

std::optional<std::size_t> find_endpoint(const sim::wasapi::World& w, std::string_view id) {
  for (std::size_t i = 0; i < w.endpoints.size(); ++i) {
    // With duplicate ids the first endpoint wins.
    if (w.endpoints[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace

std::expected<PropVariant, Error> PropertyStore::friendly_name() const {
  if (auto code = detail::fault(Point::GetValue)) return failed(*code);
  return friendly_name_;
}

std::expected<std::u16string, Error> Device::get_id() const {
  auto endpoint = endpoint_at(index_);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (endpoint->id_fails) return failed(win32::kEOutOfMemory);
  auto wide = win32::to_wide_nul(endpoint->id);
  wide.pop_back();
  return wide;
}

std::expected<PropertyStore, Error> Device::open_property_store() const {
  if (auto code = detail::fault(Point::OpenPropertyStore)) return failed(*code);
  auto endpoint = endpoint_at(index_);
  if (!endpoint) return std::unexpected(endpoint.error());
  // An absent name leaves the value as constructed, so the caller meets a property with no text.
  PropVariant value;
  if (const auto* text = std::get_if<std::string>(&endpoint->name)) {
    auto wide = win32::to_wide_nul(*text);
    wide.pop_back();
    value = std::move(wide);
  } else if (std::holds_alternative<sim::wasapi::NameOtherType>(endpoint->name)) {
    // The number itself carries no meaning; it just has to be of a type other than text.
    value = std::uint32_t{7};
  }
  return PropertyStore(std::move(value));
}

std::expected<std::shared_ptr<AudioClient>, Error> Device::activate_audio_client() const {
  if (auto s = scripted<AudioClient>(Point::Activate)) return *s;
  auto endpoint = endpoint_at(index_);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (detail::endpoint_invalidated(endpoint->id) || endpoint->state != kDeviceStateActive) {
    return failed(kAudclntEDeviceInvalidated);
  }
  return std::make_shared<AudioClient>(
      std::make_shared<Stream>(endpoint->id, endpoint->id, *endpoint));
}

std::expected<std::uint32_t, Error> DeviceCollection::get_count() const {
  if (auto code = detail::fault(Point::GetCount)) return failed(*code);
  return static_cast<std::uint32_t>(devices_.size());
}

std::expected<std::shared_ptr<Device>, Error> DeviceCollection::item(std::uint32_t index) const {
  if (auto s = scripted<Device>(Point::Item)) return *s;
  if (index >= devices_.size()) return failed(win32::kEInvalidArg);
  return std::make_shared<Device>(devices_[index]);
}

std::expected<std::shared_ptr<Device>, Error> DeviceEnumerator::get_default_audio_endpoint(
    DataFlow flow, Role role) const {
  if (auto s = scripted<Device>(Point::GetDefaultEndpoint)) return *s;
  // The scripted point above affects all roles; this fault affects one flow and role. A default
  // that names an endpoint absent from the world is reported as not found.
  if (auto code = detail::default_role_fault(flow, role)) return failed(*code);
  auto w = detail::world();
  auto it = w.defaults.find({flow, role});
  if (it == w.defaults.end()) return failed(kENotFound);
  auto index = find_endpoint(w, it->second);
  if (!index) return failed(kENotFound);
  return std::make_shared<Device>(*index);
}

std::expected<std::shared_ptr<Device>, Error> DeviceEnumerator::get_device(
    std::u16string_view id) const {
  if (auto s = scripted<Device>(Point::GetDevice)) return *s;
  auto w = detail::world();
  auto index = find_endpoint(w, win32::from_wide(id));
  if (!index) return failed(kENotFound);
  return std::make_shared<Device>(*index);
}

std::expected<DeviceCollection, Error> DeviceEnumerator::enum_audio_endpoints(
    DataFlow flow, std::uint32_t state_mask) const {
  if (auto code = detail::fault(Point::EnumEndpoints)) return failed(*code);
  auto w = detail::world();
  std::vector<std::size_t> devices;
  for (std::size_t i = 0; i < w.endpoints.size(); ++i) {
    // One shared bit with the mask is enough, so a mask of 0 matches nothing. Positions in the
    // world are collected, not endpoint copies.
    if (w.endpoints[i].flow == flow && (w.endpoints[i].state & state_mask) != 0) {
      devices.push_back(i);
    }
  }
  return DeviceCollection(std::move(devices));
}

std::expected<std::shared_ptr<DeviceEnumerator>, Error> create_device_enumerator() {
  if (auto s = scripted<DeviceEnumerator>(Point::CreateEnumerator)) return *s;
  // The calling thread needs a co_initialize_ex that has not yet been undone.
  if (t_com_depth == 0) return failed(win32::hresult(0x800401F0));  // CO_E_NOTINITIALIZED
  return std::make_shared<DeviceEnumerator>();
}

std::expected<std::shared_ptr<AudioClient>, Error> activate_process_loopback(
    std::uint32_t process_id, bool include_tree) {
  // Recorded before the scripted outcome, so failed activations are logged too.
  detail::record_activation({std::string(kProcessLoopbackDevice), process_id, include_tree});
  if (auto s = scripted<AudioClient>(Point::ProcessLoopbackActivate)) return *s;
  auto w = detail::world();
  // A pid without a configured target keeps this default endpoint, whose script is empty: the
  // client works but delivers no packets.
  sim::wasapi::Endpoint target;
  if (auto it = w.process_targets.find(process_id); it != w.process_targets.end()) {
    target = it->second;
  }
  return std::make_shared<AudioClient>(
      std::make_shared<Stream>(fmt::format("process:{}", process_id), std::nullopt, target));
}

}  // namespace torvex::platform::wasapi
