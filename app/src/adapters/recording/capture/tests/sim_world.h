#pragma once
// A simulated machine for the capture tests: one adapter with one 1920x1080
// monitor, a game window on it, the performance counter at 10 MHz moved
// only by the test (and by the sleeper the capture code is given), and a
// frame handler that records what reaches it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/capture/handler.h"
#include "app/src/adapters/recording/wgc_direct/dxgi_capture.h"
#include "capture/thread_end.h"
#include "platform/clock/clock.h"
#include "platform/d3d11/sim.h"
#include "platform/dxgi/duplication_sim.h"
#include "platform/dxgi/sim.h"
#include "platform/sim/clock.h"
#include "platform/wgc/sim.h"
#include "platform/win32/sim.h"
#include "platform/win32/unknown.h"
#include "platform/win32/window_sim.h"
#include "platform/winrt/sim.h"

namespace torvex::adapters::recording::capture::testing {

namespace sim = platform::sim;

inline constexpr std::uintptr_t kMonitor = 0x1001;
inline constexpr std::uintptr_t kGame = 0x1A2B;
inline constexpr std::uint32_t kGamePid = 4242;

/// The performance counter of the simulated machine, in 100-ns ticks.
class SimTime {
 public:
  SimTime() {
    sim::clock::set_performance_frequency(10'000'000);
    sim::clock::set_performance_counter(ticks_.load());
  }
  void advance(std::chrono::nanoseconds d) {
    auto now = ticks_.fetch_add(d.count() / 100) + d.count() / 100;
    sim::clock::set_performance_counter(now);
  }
  std::int64_t now() const { return ticks_.load(); }

 private:
  std::atomic<std::int64_t> ticks_{1'000'000'000};
};

/// Each pause moves the simulated counter instead of waiting.
/// `on_time`, when set, runs after each pause with the new time, on the
/// sleeping thread: a test's timeline of events.
class AdvancingSleeper final : public platform::clock::Sleeper {
 public:
  explicit AdvancingSleeper(SimTime& time, std::function<void(std::int64_t)> on_time = {})
      : time_(time), on_time_(std::move(on_time)) {}
  void sleep_for(std::chrono::nanoseconds d) override {
    pauses_.fetch_add(1);
    time_.advance(d);
    if (on_time_) on_time_(time_.now());
    std::this_thread::yield();
  }
  std::uint64_t pauses() const { return pauses_.load(); }

 private:
  SimTime& time_;
  std::function<void(std::int64_t)> on_time_;
  std::atomic<std::uint64_t> pauses_{0};
};

struct SeenFrame {
  std::uint32_t content_width = 0;
  std::uint32_t content_height = 0;
  std::uint32_t texture_width = 0;
  std::uint32_t texture_height = 0;
  std::optional<std::int64_t> time;
  std::optional<std::uint32_t> title_bar_height;
  std::uint64_t device_id = 0;
  /// Highest colour byte of the image: 0 for a black frame.
  std::uint8_t brightest = 0;
  bool dxgi_active = false;
};

/// What reached the handler; read under `mutex` (the handler writes it
/// under the cell's lock).
struct HandlerLog {
  std::mutex mutex;
  std::vector<SeenFrame> frames;
  int closed_calls = 0;
  int finished = 0;
  int discarded = 0;
  int opened = 0;
  int ring_cleared = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> pacing_reset;
  /// Scripted behaviour.
  std::optional<std::size_t> fail_on_frame;  // 0-based
  std::optional<std::size_t> stop_on_frame;
  std::optional<std::string> close_error;
  bool end_abnormally_on_frame = false;
  /// Hold every frame's texture, as an encoder's input registrations do.
  bool keep_textures = false;
  std::vector<std::shared_ptr<platform::d3d11::Texture2D>> kept_textures;
  std::uint64_t frames_in_segment = 0;
};

class RecordingHandler final : public FrameHandler {
 public:
  RecordingHandler(wgc_direct::CaptureHandlerContext context, std::shared_ptr<HandlerLog> log)
      : context_(std::move(context)), log_(std::move(log)) {}

  std::expected<void, HandlerError> on_captured_frame(wgc_direct::CaptureFrame& frame,
                                                      CaptureControl& control) override {
    std::lock_guard lock(log_->mutex);
    SeenFrame seen;
    seen.content_width = frame.content_width;
    seen.content_height = frame.content_height;
    seen.texture_width = frame.texture_desc.width;
    seen.texture_height = frame.texture_desc.height;
    seen.time = frame.time();
    seen.title_bar_height = frame.title_bar_height;
    seen.device_id = frame.device != nullptr ? frame.device->id() : 0;
    seen.dxgi_active = wgc_direct::dxgi_capture_active();
    // A sample of the pixels' colour bytes (not alpha) tells a black image
    // from the pattern.
    auto bytes = frame.texture->storage();
    for (std::size_t i = 0; i + 3 < bytes.size(); i += 4 * 53) {
      seen.brightest = std::max({seen.brightest, bytes[i], bytes[i + 1], bytes[i + 2]});
    }
    auto index = log_->frames.size();
    log_->frames.push_back(seen);
    if (log_->keep_textures) log_->kept_textures.push_back(frame.texture);
    log_->frames_in_segment += 1;
    if (log_->end_abnormally_on_frame) ::torvex::capture::end_thread_abnormally("injected");
    if (log_->fail_on_frame == index) return std::unexpected(HandlerError{"frame failed"});
    if (log_->stop_on_frame == index) control.stop = true;
    return {};
  }
  std::expected<void, HandlerError> on_capture_closed() override {
    std::lock_guard lock(log_->mutex);
    log_->closed_calls += 1;
    if (log_->close_error) return std::unexpected(HandlerError{*log_->close_error});
    return {};
  }
  const wgc_direct::CaptureHandlerContext& context() const override { return context_; }
  std::uint64_t frames_in_open_segment() const override {
    std::lock_guard lock(log_->mutex);
    return log_->frames_in_segment;
  }
  std::expected<void, HandlerError> finish_session_encoder() override {
    std::lock_guard lock(log_->mutex);
    log_->finished += 1;
    log_->frames_in_segment = 0;
    return {};
  }
  std::expected<void, HandlerError> discard_open_segment() override {
    std::lock_guard lock(log_->mutex);
    log_->discarded += 1;
    log_->frames_in_segment = 0;
    return {};
  }
  std::expected<void, HandlerError> open_next_segment() override {
    std::lock_guard lock(log_->mutex);
    log_->opened += 1;
    return {};
  }
  void clear_replay_ring() override {
    std::lock_guard lock(log_->mutex);
    log_->ring_cleared += 1;
  }
  void reset_software_pacing(std::int64_t interval, std::int64_t slack) override {
    std::lock_guard lock(log_->mutex);
    log_->pacing_reset = {interval, slack};
  }

 private:
  wgc_direct::CaptureHandlerContext context_;
  std::shared_ptr<HandlerLog> log_;
};

inline HandlerFactory recording_factory(std::shared_ptr<HandlerLog> log) {
  return [log](wgc_direct::CaptureHandlerContext context, const ::torvex::capture::CaptureDevice&)
             -> std::expected<std::unique_ptr<FrameHandler>, HandlerError> {
    return std::make_unique<RecordingHandler>(std::move(context), log);
  };
}

/// A context that records real segments: Media Foundation H.264 at
/// 640x360 into 1 s disk segments under `folder`.
inline void record_segments(wgc_direct::CaptureHandlerContext& c, std::filesystem::path folder) {
  c.segments_folder = std::move(folder);
  c.encoder_label = "Media Foundation encoder";
  c.segment_seconds = 1;
  c.output_width = 640;
  c.output_height = 360;
  c.bitrate = 4'000'000;
  c.storage_mode = records::RecordingStorageMode::Disk;
  c.requested_codec = records::VideoCodecPreference::H264;
}

inline sim::win32::Window game_window(platform::win32::Rect frame = {0, 0, 1920, 1080}) {
  sim::win32::Window w;
  w.handle = kGame;
  w.pid = kGamePid;
  w.thread_id = 77;
  w.class_name = u"GameWindow";
  w.title = u"The Game";
  w.frame = frame;
  w.client = {0, 0, frame.right - frame.left, frame.bottom - frame.top};
  return w;
}

inline void reset_all() {
  sim::wgc::reset();
  sim::win32::reset_windows();
  sim::win32::fail_free_threaded_marshaler(std::nullopt);
  sim::win32::fail_post_thread_message(std::nullopt);
  sim::dxgi::reset();
  sim::dxgi::reset_duplication();
  sim::d3d11::reset();
  sim::winrt::reset();
  sim::clock::reset();
}

/// One NVIDIA-less adapter with the monitor, the game window in front, and
/// clean stand-ins; everything is reset again at the end.
class SimWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    auto adapter = sim::dxgi::make_adapter(0x8086, 1);
    adapter.monitors.push_back(sim::dxgi::make_monitor(kMonitor, 1));
    sim::dxgi::set_adapters({adapter});
    sim::win32::set_windows({game_window()});
    sim::win32::set_foreground(kGame);
    time_ = std::make_unique<SimTime>();
  }
  void TearDown() override { reset_all(); }

  wgc_direct::CaptureHandlerContext context(std::string source_id, std::uint32_t fps = 60) {
    auto c = wgc_direct::CaptureHandlerContext::with_fresh_shared_state();
    c.source_id = std::move(source_id);
    c.target_fps = fps;
    return c;
  }

  std::unique_ptr<SimTime> time_;
};

}  // namespace torvex::adapters::recording::capture::testing
