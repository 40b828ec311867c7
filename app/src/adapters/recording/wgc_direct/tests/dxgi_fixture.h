#pragma once
// The duplication thread on the simulated machine: the game fullscreen on
// the 60 Hz monitor, a desktop that presents a fresh image at every
// acquisition (unless a test says otherwise), and a timeline that runs on
// the capture thread each time it waits, so events land at set simulated
// times without the test sleeping.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/src/adapters/recording/capture/tests/sim_world.h"
#include "app/src/adapters/recording/wgc_direct/capture_method.h"
#include "app/src/adapters/recording/wgc_direct/tests/ticks.h"
#include "core/src/log/log.h"
#include "platform/dxgi/duplication.h"
#include "platform/sim/sim.h"

namespace torvex::adapters::recording::wgc_direct::testing {

namespace sim = platform::sim;
using capture::testing::HandlerLog;
using capture::testing::kGame;
using capture::testing::kGamePid;
using capture::testing::kMonitor;

class DxgiTest : public capture::testing::SimWorld {
 protected:
  void SetUp() override {
    SimWorld::SetUp();
    ready_.store(false);
    log_ = std::make_shared<HandlerLog>();
    start_ = time_->now();
    sim::wgc::set_source(kGame, {1920, 1080});
    sim::dxgi::set_acquire_idle(kMonitor, [this] {
      if (static_desktop_) return sim::dxgi::AcquireStep{platform::dxgi::kDxgiErrorWaitTimeout, 0};
      return sim::dxgi::AcquireStep{0, time_->now()};
    });
    sim::dxgi::set_vblank_hook([this](platform::dxgi::Rational rate) {
      sleeper_->sleep_for(
          std::chrono::nanoseconds(1'000'000'000ll * rate.denominator / rate.numerator));
    });
    sleeper_ =
        std::make_shared<capture::testing::AdvancingSleeper>(*time_, [this](std::int64_t now) {
          ready_.wait(false);  // the test holds the handle before any event runs
          run_timeline(now - start_);
        });
  }

  void TearDown() override {
    open_gate();
    if (handle_ && handle_->thread.joinable()) {
      handle_->stop->store(true);
      handle_->thread.join();
    }
    handle_.reset();
    SimWorld::TearDown();
  }

  /// Events at simulated seconds since the start; each runs once, on the
  /// capture thread.
  void at(double seconds, std::function<void()> event) {
    std::lock_guard lock(timeline_mutex_);
    timeline_.push_back({static_cast<std::int64_t>(seconds * kSecond), std::move(event), false});
  }
  /// The session's stop (and the handle's, which the fallback watches).
  void stop_at(double seconds) {
    at(seconds, [this] {
      session_stop_->store(true);
      handle_->stop->store(true);
    });
  }

  DxgiDependencies dependencies() {
    return {factory_ ? factory_ : capture::testing::recording_factory(log_), sleeper_};
  }

  CaptureMethodOutcome choose(CaptureMethod method = CaptureMethod::Dxgi, std::uint32_t fps = 60,
                              bool border_can_be_hidden = false) {
    auto c = context("wgc://window/0x1a2b", fps);
    if (arrange_context_) arrange_context_(c);
    session_stop_ = c.stop;
    ring_ = c.ring;
    return choose_capture_method(method, border_can_be_hidden, std::move(c), dependencies());
  }

  /// Starts duplication; the timeline runs from here on.
  void start_duplication(std::uint32_t fps = 60) {
    auto outcome = choose(CaptureMethod::Dxgi, fps);
    auto* handle = std::get_if<DxgiCaptureHandle>(&outcome);
    ASSERT_NE(handle, nullptr) << "duplication did not start";
    handle_ = std::make_unique<DxgiCaptureHandle>(std::move(*handle));
    open_gate();
  }

  void open_gate() {
    ready_.store(true);
    ready_.notify_all();
  }

  /// Starts duplication and waits for the thread to end by itself.
  using Ended = std::expected<DxgiResult, ::torvex::capture::AbnormalEnd>;

  /// How the thread ended; an abnormal end is the error.
  Ended run(std::uint32_t fps = 60) {
    start_duplication(fps);
    if (!handle_) return std::unexpected(::torvex::capture::AbnormalEnd{"not started"});
    handle_->thread.join();
    return handle_->result->value_or(std::unexpected(::torvex::capture::AbnormalEnd{"no result"}));
  }

  /// The handle's thread ended normally with success.
  bool ended_ok() const {
    return handle_ && *handle_->result && **handle_->result && ***handle_->result;
  }

  /// The session's recorded capture error, if any.
  std::optional<std::string> session_error() {
    auto fields = ring_->fields.lock();
    return fields ? (*fields)->failure : std::nullopt;
  }

  /// The frames the handler saw, with their times in seconds since start.
  std::vector<capture::testing::SeenFrame> frames() {
    std::lock_guard lock(log_->mutex);
    return log_->frames;
  }
  double seconds(const capture::testing::SeenFrame& f) const {
    return static_cast<double>(f.time.value_or(0) - start_) / kSecond;
  }

  std::shared_ptr<HandlerLog> log_;
  /// The handler the duplication thread builds; the recording one (which
  /// fills `log_`) unless a test sets another.
  capture::HandlerFactory factory_;
  /// Changes the session's context before the start, when set.
  std::function<void(CaptureHandlerContext&)> arrange_context_;
  std::shared_ptr<capture::testing::AdvancingSleeper> sleeper_;
  std::unique_ptr<DxgiCaptureHandle> handle_;
  std::int64_t start_ = 0;
  std::atomic<bool> static_desktop_{false};
  std::shared_ptr<std::atomic<bool>> session_stop_;
  std::shared_ptr<SegmentRingState> ring_;
  std::atomic<bool> ready_{false};

 private:
  struct Event {
    std::int64_t at;
    std::function<void()> run;
    bool done;
  };
  void run_timeline(std::int64_t elapsed) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(timeline_mutex_);
      for (auto& e : timeline_) {
        if (!e.done && elapsed >= e.at) {
          e.done = true;
          due.push_back(e.run);
        }
      }
    }
    for (auto& run : due) run();
  }
  std::mutex timeline_mutex_;
  std::vector<Event> timeline_;
};

}  // namespace torvex::adapters::recording::wgc_direct::testing
