#pragma once
// Inside the Core Audio stand-in: the simulated world shared by the objects
// of wasapi.cpp and the controls of sim.cpp, and the stream behind one audio
// client. Not for callers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/wasapi/sim.h"
#include "platform/wasapi/wasapi.h"

namespace torvex::platform::wasapi::detail {

/// A scripted failure at `point`, if any.
std::optional<Hresult> fault(sim::wasapi::Point point);
std::optional<Hresult> default_role_fault(DataFlow flow, Role role);
/// A copy of the world now.
sim::wasapi::World world();
bool endpoint_invalidated(const std::string& id);
void record_initialize(sim::wasapi::InitializeCall call);
void record_activation(sim::wasapi::LoopbackActivation activation);
void client_born();
void client_died();

/// The stream of one audio client: its format checks, its packet source and
/// its event. Used by the client's own thread only.
class StreamImpl {
 public:
  StreamImpl(std::string target, std::optional<std::string> endpoint_id,
             const sim::wasapi::Endpoint& config);
  ~StreamImpl();
  StreamImpl(const StreamImpl&) = delete;
  StreamImpl& operator=(const StreamImpl&) = delete;

  std::expected<void, Error> initialize(ShareMode mode, std::uint32_t flags,
                                        const WaveFormat& format);
  std::expected<void, Error> set_event(const Event& event);
  std::expected<void, Error> start();
  std::expected<void, Error> stop();
  std::expected<std::uint32_t, Error> next_packet_size();
  std::expected<CaptureBuffer, Error> get_buffer();
  std::expected<void, Error> release_buffer(std::uint32_t frames);
  bool initialized() const { return initialized_; }
  /// When the next real-time packet is due; nullopt for scripts.
  std::optional<clock::SteadyTime> next_due() const;

 private:
  bool invalidated() const;
  bool real_time() const;
  std::vector<float> generated(std::uint64_t first, std::uint32_t frames) const;

  std::string target_;
  std::optional<std::string> endpoint_id_;
  sim::wasapi::Endpoint config_;
  std::vector<float> wav_;  // interleaved stereo of a WavFile source
  bool initialized_ = false;
  bool started_ = false;
  std::optional<Event> event_;
  std::shared_ptr<clock::Clock> clock_;
  clock::SteadyTime start_steady_{};
  std::int64_t start_qpc_ = 0;
  std::uint64_t produced_ = 0;   // frames handed out by a real-time source
  std::size_t next_script_ = 0;  // next scripted packet
  std::uint32_t delivered_ = 0;  // packets released
  std::optional<std::uint32_t> held_;
  std::vector<std::uint8_t> held_bytes_;
};

}  // namespace torvex::platform::wasapi::detail

namespace torvex::platform::wasapi {
class Stream : public detail::StreamImpl {
  using StreamImpl::StreamImpl;
};
}  // namespace torvex::platform::wasapi
