/*
 * Records a game by duplicating the monitor it is on, and hands the session to another capture
 * method when that no longer works. The entry function opens the device and the duplication,
 * answers the start promise and then runs the loop on its own thread. Each pass waits for its
 * time, looks at the game's visibility, takes a desktop image into a private copy, asks the
 * privacy guard and submits the copy if a frame is due. The copy outlives the pass, so a still
 * desktop can be submitted again. The handler is used under its cell's mutex.
 */
#include "app/src/adapters/recording/wgc_direct/dxgi_capture.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/src/adapters/recording/capture/delegates.h"
#include "app/src/adapters/recording/wgc_direct/dxgi_switch.h"
#include "app/src/adapters/recording/wgc_direct/privacy_guard.h"
#include "capture/device.h"
#include "core/src/base/recorder_clock.h"
#include "core/src/log/log.h"
#include "platform/clock/performance_counter.h"
#include "platform/dxgi/duplication.h"
#include "platform/win32/monitors.h"
#include "platform/winrt/apartment.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace win32 = platform::win32;
namespace d3d11 = platform::d3d11;
namespace layer = ::torvex::capture;

constexpr std::string_view kLogTarget = "torvex_desktop_lib::adapters::recording::wgc_direct";
constexpr std::int64_t kReopenEvery = 2'500'000;    // 250 ms in 100-ns ticks
constexpr std::int64_t kGiveUpAfter = 100'000'000;  // 10 s
// The one desktop format accepted here. The private copy has it too, since a resource copy needs
// matching formats.
constexpr std::uint32_t kBgra = d3d11::kFormatB8G8R8A8Unorm;

// One flag for the whole process, atomic because it may be read from other threads.
std::atomic<bool> active{false};

// Held while the capture loop runs; clears the flag on every way out,
// an unwinding abnormal end included.
struct ActiveFlag {
  ActiveFlag() { active.exchange(true); }
  ~ActiveFlag() { active.exchange(false); }
  ActiveFlag(const ActiveFlag&) = delete;
  ActiveFlag& operator=(const ActiveFlag&) = delete;
};

// COM for the thread; uninitialised at the end only when it started.
struct ComApartment {
  // Windows counts initialisations per thread, so uninitialising after a failed start would take
  // away one that belongs to somebody else.
  bool initialised = false;
  ComApartment()
      : initialised(platform::winrt::ro_initialize(platform::winrt::RoInitType::MultiThreaded)
                        .has_value()) {}
  ~ComApartment() {
    if (initialised) platform::winrt::ro_uninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
};

struct LoopEnd {
  enum class Kind { Normal, Switch, Error };
  Kind kind = Kind::Normal;
  std::string text;  // the switch reason or the error
};

win32::Rect to_rect(const platform::dxgi::Rect& r) { return {r.left, r.top, r.right, r.bottom}; }

// An unreadable counter gives 0 instead of an error.
std::int64_t qpc_ticks() { return platform::clock::query_performance_counter().value_or(0); }

// One tick is 100 ns, hence the factor. Zero or less means the moment has already passed, so there
// is no sleep.
void sleep_ticks(platform::clock::Sleeper& sleeper, std::int64_t ticks) {
  if (ticks > 0) sleeper.sleep_for(std::chrono::nanoseconds(ticks * 100));
}

// Stores the error in the session so its owner sees the capture failed.
void record_failure(capture::HandlerCell& cell, const std::string& error) {
  std::lock_guard lock(cell.mutex);
  const auto& context = cell.handler->context();
  auto text = "Screen duplication capture failed: " + error;
  // Raised before the ring is looked at, so a context without a ring is stopped as well.
  if (context.stop) context.stop->store(true);
  if (!context.ring) return;
  if (auto fields = context.ring->fields.lock()) {
    // The first failure stays, because it is closest to the cause.
    if (!(*fields)->failure) (*fields)->failure = text;
    (*fields)->running = false;
  }
  // Wakes a clip save that is waiting on the ring, which then sees the failure instead of sitting
  // out its deadline. The ring lock has been released by this point.
  context.ring->changed.notify_all();
}

class CaptureLoop {
 public:
  // The guard receives present times in performance counter ticks, so it is given the counter's
  // frequency, or 10 MHz when that cannot be read.
  CaptureLoop(win32::Hwnd game, layer::CaptureDevice device, win32::Hmonitor monitor,
              OpenDuplication open, capture::SharedHandlerCell cell,
              std::shared_ptr<std::atomic<bool>> stop, std::uint32_t frame_rate,
              platform::clock::Sleeper& sleeper)
      : game_(game),
        device_(std::move(device)),
        monitor_(monitor),
        desktop_(open.desktop),
        open_(std::move(open)),
        cell_(std::move(cell)),
        stop_(std::move(stop)),
        frame_rate_(frame_rate),
        sleeper_(sleeper),
        guard_(platform::clock::query_performance_frequency().value_or(10'000'000)) {}

  LoopEnd run() {
    ActiveFlag flag;
    vblank_ = vblank_paced(frame_rate_, open_->duplication.desc.mode_desc.refresh_rate);
    game_pid_ = win32::get_window_thread_process_id(game_);
    pacing_ = dxgi_pacing(frame_rate_);
    TORVEX_INFO(kLogTarget, "DXGI capture pacing", log::display("vblank_paced", vblank_),
                log::display("frame_rate", frame_rate_));
    last_attempt_ = base::qpc_now_100ns().value_or(0);
    while (true) {
      if (auto end = pass()) {
        // Both are released before the result is handed on, so the duplication is gone by the time
        // a switch starts.
        copy_.reset();
        open_.reset();
        return *end;
      }
    }
  }

 private:
  // `NoNewImage` is the ordinary case of an unchanged desktop. `Lost` and `Error` both drop the
  // duplication and differ only in the logged text. `None` means that no duplication was open in
  // this pass.
  enum class Acquired { None, Frame, NoNewImage, Lost, Error };

  std::optional<LoopEnd> pass() {
    const auto& context = cell_->handler->context();
    // Either flag ends the loop: the one given to the thread or the session's own.
    if (stop_->load() || (context.stop && context.stop->load())) {
      std::lock_guard lock(cell_->mutex);
      (void)cell_->handler->discard_open_segment();
      // A stop throws the recorded video away. A closed game window, handled below, goes through
      // the handler's own closing step instead.
      cell_->handler->clear_replay_ring();
      return LoopEnd{};
    }
    if (!win32::is_window(game_)) {
      std::lock_guard lock(cell_->mutex);
      auto closed = cell_->handler->on_capture_closed();
      if (!closed) return LoopEnd{LoopEnd::Kind::Error, closed.error().text};
      return LoopEnd{};
    }

    auto now = base::qpc_now_100ns().value_or(0);
    wait_for_frame_time(now);
    // Looked at before the image is taken, and an image is copied only if this look was clear. The
    // guard gets the same answer later in the pass.
    auto first = probe_game_visibility(game_, game_pid_, desktop_);

    platform::dxgi::AcquiredFrame frame;
    win32::Hresult failure = 0;
    bool had_duplication = open_.has_value();
    auto acquired = had_duplication ? acquire(frame, failure) : Acquired::None;

    // Taken only after the waiting and the acquire, so other users of the handler are not held up
    // for the length of a frame.
    std::unique_lock lock(cell_->mutex);
    auto& handler = *cell_->handler;
    bool copied = false;
    bool got_frame = acquired == Acquired::Frame;
    switch (acquired) {
      case Acquired::Frame:
        if (first.clear()) {
          if (auto error = copy_in(*frame.texture)) return LoopEnd{LoopEnd::Kind::Error, *error};
          copied = true;
        }
        // Lets go of the desktop texture only. The frame itself stays held until the next
        // `acquire` releases it.
        frame.texture.reset();
        // Only a received frame ends the count. A duplication that reopens and is lost again
        // before delivering one keeps the time of the first loss.
        lost_since_.reset();
        break;
      case Acquired::NoNewImage:
        break;
      case Acquired::Lost:
      case Acquired::Error:
        TORVEX_INFO(
            kLogTarget, "DXGI duplication lost; recreating",
            log::display("error", fmt::format("{} (0x{})",
                                              acquired == Acquired::Lost ? "access lost"
                                                                         : "acquisition failed",
                                              win32::Error{failure}.hex())));
        open_.reset();
        // The held frame went with the old duplication, so there is nothing to release on the next
        // one.
        frame_held_ = false;
        if (!lost_since_) lost_since_ = now;
        // Dated back by the full retry interval, so the next pass tries to reopen at once instead
        // of after 250 ms.
        last_attempt_ = now - kReopenEvery;
        break;
      case Acquired::None:
        if (lost_since_ && now - *lost_since_ >= kGiveUpAfter) {
          return LoopEnd{LoopEnd::Kind::Switch, "duplication could not be recreated for 10s"};
        }
        if (now - last_attempt_ >= kReopenEvery) reopen(now);
        break;
    }

    // Asked in each pass that gets this far, even without a new image, because the game can become
    // covered while the desktop delivers nothing. The open state passed in already reflects a loss
    // or a reopening from this pass.
    auto answer = guard_.step({first, open_.has_value(), got_frame, frame.info.last_present_time},
                              game_, game_pid_, desktop_, qpc_ticks());
    if (answer.switch_reason) return LoopEnd{LoopEnd::Kind::Switch, *answer.switch_reason};

    // No image has been copied yet. A black texture of the desktop's size lets submission start
    // anyway.
    if (!copy_) {
      if (!open_) {
        // With no duplication the size is unknown, so nothing can be submitted. The mutex is given
        // up before the sleep so that others can reach the handler.
        lock.unlock();
        sleeper_.sleep_for(std::chrono::milliseconds(50));
        return std::nullopt;
      }
      const auto& mode = open_->duplication.desc.mode_desc;
      auto made =
          create_capture_copy_texture(*device_.device, *device_.context, mode.width, mode.height);
      if (!made) return LoopEnd{LoopEnd::Kind::Error, made.error().text()};
      copy_ = std::move(*made);
      texture_is_black_ = true;
    }

    // No image taken while a condition failed may reach the encoder.
    if (!answer.live) {
      // Clears only when needed. `copied` is tested as well, since a copy into an existing texture
      // does not update `texture_is_black_`.
      if (copied || !texture_is_black_) {
        (void)device_.context->clear_render_target_view(*copy_->view, {0, 0, 0, 1});
        texture_is_black_ = true;
      }
    } else if (copied) {
      texture_is_black_ = false;
    }

    // Read again after the waits above, so the frame carries its submission time. It is on the
    // recorder clock, like the end time of a clip request.
    auto stamp = base::qpc_now_100ns().value_or(0);
    // An image that is not due yet stays in `copy_` and can go out in a later pass.
    if (!due_for_submission(stamp)) return std::nullopt;
    auto record = capture::wrap_texture_as_capture_frame(
        *device_.device, copy_->texture, *device_.context, copy_->desc, kBgra, stamp);
    if (!record) return LoopEnd{LoopEnd::Kind::Error, record.error().text()};
    capture::CaptureControl control;
    auto handled = handler.on_captured_frame(*record, control);
    if (!handled) return LoopEnd{LoopEnd::Kind::Error, handled.error().text};
    if (control.stop) return LoopEnd{};
    return std::nullopt;
  }

  // At a matching refresh rate, the monitor's vertical blank sets the pace. If that wait fails or
  // no duplication is open, the rest of the interval is slept instead: with an interval of
  // 166,667, a last submission at 1,000,000 and now 1,100,000, that is 66,667 ticks. Otherwise the
  // sleep runs until `due_`. The first frame has no time to wait for.
  void wait_for_frame_time(std::int64_t now) {
    if (vblank_) {
      std::int64_t remaining =
          has_submitted_ ? std::max<std::int64_t>(0, last_submission_ + pacing_.interval - now) : 0;
      if (open_) {
        if (!platform::dxgi::wait_for_vblank(*open_->duplication.output)) {
          sleep_ticks(sleeper_, remaining);
        }
      } else {
        sleep_ticks(sleeper_, remaining);
      }
    } else if (has_due_) {
      sleep_ticks(sleeper_, due_ - now);
    }
  }

  Acquired acquire(platform::dxgi::AcquiredFrame& frame, win32::Hresult& failure) {
    auto& duplication = *open_->duplication.duplication;
    // Desktop duplication hands out one frame at a time, so the previous one must go back before
    // the next is requested.
    if (frame_held_) {
      auto released = platform::dxgi::release_frame(duplication);
      frame_held_ = false;
      if (!released) {
        failure = released.error().code;
        return failure == win32::kDxgiErrorAccessLost ? Acquired::Lost : Acquired::Error;
      }
    }
    // The timeout is 0 because the waiting was already done in `wait_for_frame_time`; an unchanged
    // desktop is reported at once.
    auto next = platform::dxgi::acquire_next_frame(duplication, 0);
    if (next) {
      frame_held_ = true;
      frame = std::move(*next);
      return Acquired::Frame;
    }
    failure = next.error().code;
    if (failure == platform::dxgi::kDxgiErrorWaitTimeout) return Acquired::NoNewImage;
    return failure == win32::kDxgiErrorAccessLost ? Acquired::Lost : Acquired::Error;
  }

  // The error text when a copy texture cannot be made.
  std::optional<std::string> copy_in(const d3d11::Texture2D& source) {
    const auto& desc = source.desc();
    // A resource copy needs equal sizes, so the texture is made for the first image and made again
    // when the desktop's size changes.
    if (!copy_ || copy_->desc.width != desc.width || copy_->desc.height != desc.height) {
      auto made =
          create_capture_copy_texture(*device_.device, *device_.context, desc.width, desc.height);
      if (!made) return made.error().text();
      copy_ = std::move(*made);
      texture_is_black_ = true;
    }
    (void)device_.context->copy_resource(*copy_->texture, source);
    return std::nullopt;
  }

  void reopen(std::int64_t now) {
    // Set before the attempt, so a failed one also waits the full interval before the next.
    last_attempt_ = now;
    auto reopened = open_duplication_for_monitor(device_.device, device_.context, monitor_);
    if (!reopened) {
      TORVEX_DEBUG(kLogTarget, "DXGI duplication recreate failed",
                   log::display("reason", reopened.error()));
      return;
    }
    // The loss may have come from a display mode change, so the desktop rectangle and the pacing
    // choice are taken from the new duplication.
    desktop_ = reopened->desktop;
    open_ = std::move(*reopened);
    vblank_ = vblank_paced(frame_rate_, open_->duplication.desc.mode_desc.refresh_rate);
    guard_.note_recreated();
    TORVEX_INFO(kLogTarget, "DXGI duplication recreated", log::display("vblank_paced", vblank_));
  }

  bool due_for_submission(std::int64_t now) {
    if (vblank_) {
      // Drops a pass that comes too soon after the last submission. At 60 fps the limit is 83,333
      // ticks, about 8.3 ms, which leaves room for uneven blanks.
      if (has_submitted_ && now - last_submission_ < pacing_.half_interval) return false;
      has_submitted_ = true;
      last_submission_ = now;
      return true;
    }
    // Times must rise: a clock that stood still or went back submits nothing.
    if (has_last_ && now <= last_time_) return false;
    if (!has_due_) {
      // The first frame goes out at once and starts the schedule.
      due_ = now + pacing_.interval;
    } else if (now < due_ - pacing_.slack) {
      last_time_ = now;
      return false;
    } else {
      // Steps from the schedule, not from `now`, so small delays do not add up. With an interval
      // of 333,333 and `due_` at 1,000,000, a frame at 1,010,000 makes the next one due at
      // 1,333,333. A frame at 1,700,000 is 366,667 past that, so the schedule restarts at
      // 2,033,333.
      due_ += pacing_.interval;
      // Fell behind by a whole interval: start again from now.
      if (now - due_ >= pacing_.interval) due_ = now + pacing_.interval;
    }
    has_due_ = true;
    has_last_ = true;
    last_time_ = now;
    return true;
  }

  win32::Hwnd game_;
  layer::CaptureDevice device_;
  win32::Hmonitor monitor_;
  // Must stay declared before `open_`: the constructor reads the rectangle from `open` and then
  // moves `open` away.
  win32::Rect desktop_;
  std::optional<OpenDuplication> open_;
  capture::SharedHandlerCell cell_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::uint32_t frame_rate_;
  // Held by reference, so the sleeper must outlive the loop.
  platform::clock::Sleeper& sleeper_;
  PrivacyGuard guard_;

  std::uint32_t game_pid_ = 0;
  bool vblank_ = false;
  DxgiPacing pacing_;
  bool frame_held_ = false;
  // The only image handed to the handler; the desktop texture itself is not.
  std::optional<CopyTexture> copy_;
  bool texture_is_black_ = true;
  bool has_submitted_ = false;
  std::int64_t last_submission_ = 0;
  bool has_due_ = false;
  std::int64_t due_ = 0;
  bool has_last_ = false;
  std::int64_t last_time_ = 0;
  // Time of the first loss since the last received frame; empty while frames arrive.
  std::optional<std::int64_t> lost_since_;
  std::int64_t last_attempt_ = 0;
};

}  // namespace

bool dxgi_capture_active() { return active.load(); }

// The error text serves as the reason for the caller, either why this capture method is
// unavailable or why a retry failed.
std::expected<OpenDuplication, std::string> open_duplication_for_monitor(
    const std::shared_ptr<d3d11::Device>& device,
    const std::shared_ptr<d3d11::DeviceContext>& context, platform::dxgi::Hmonitor monitor) {
  auto opened = layer::open_output_duplication(device, context, monitor);
  if (!opened) {
    // A device can duplicate only outputs of its own graphics adapter, so a monitor on another one
    // is not found. It gets a clearer text than the general failure.
    if (std::holds_alternative<layer::DuplicationOpenError::OutputNotFound>(
            opened.error().value())) {
      return std::unexpected(
          std::string("game monitor is driven by a different GPU than the encoder device"));
    }
    return std::unexpected("DuplicateOutput failed: " + opened.error().display());
  }
  const auto& desc = opened->desc;
  // Other formats, such as those of an HDR desktop, could not be copied into the BGRA texture.
  if (desc.mode_desc.format != kBgra) {
    return std::unexpected(
        fmt::format("desktop format DXGI_FORMAT({}) is not 8-bit BGRA", desc.mode_desc.format));
  }
  auto rotation = static_cast<std::uint32_t>(desc.rotation);
  // In DXGI, 0 is unspecified and 1 is no rotation. Higher values mean a turned monitor, whose
  // image is delivered unturned and would be recorded sideways or upside down.
  if (rotation > 1) {
    return std::unexpected(fmt::format("monitor is rotated (DXGI_MODE_ROTATION({}))", rotation));
  }
  auto output = opened->output->get_desc();
  if (!output) return std::unexpected("output description failed: " + output.error().text());
  return OpenDuplication{std::move(*opened), to_rect(output->desktop_coordinates)};
}

std::expected<CopyTexture, win32::Error> create_capture_copy_texture(d3d11::Device& device,
                                                                     d3d11::DeviceContext& context,
                                                                     std::uint32_t width,
                                                                     std::uint32_t height) {
  d3d11::Texture2DDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = kBgra;
  // Clearing to black needs a render target, and shader access lets later steps read the image.
  desc.bind_flags = d3d11::kBindRenderTarget | d3d11::kBindShaderResource;
  auto texture = device.create_texture2d(desc);
  if (!texture) return std::unexpected(texture.error());
  // Success without an object becomes an error with code 0, so callers can use the result without
  // a null check.
  if (*texture == nullptr) return std::unexpected(win32::Error{0});
  auto view = device.create_render_target_view(*texture);
  if (!view) return std::unexpected(view.error());
  if (*view == nullptr) return std::unexpected(win32::Error{0});
  // A new texture has undefined content, so it is made opaque black before it can be submitted.
  if (auto cleared = context.clear_render_target_view(**view, {0, 0, 0, 1}); !cleared) {
    return std::unexpected(cleared.error());
  }
  return CopyTexture{std::move(*texture), std::move(*view), desc};
}

// Values are in 100-ns ticks. For 60 fps the interval is (10,000,000 + 30) / 60 = 166,667, the
// slack is the smaller of 41,666 and 10,000, so 1 ms, and the half interval is 83,333. The added
// half of the rate rounds to the nearest tick. A rate of 0 counts as 1, which avoids a division by
// zero.
DxgiPacing dxgi_pacing(std::uint32_t frame_rate) {
  std::int64_t f = std::max<std::uint32_t>(frame_rate, 1);
  DxgiPacing p;
  p.interval = std::max<std::int64_t>(1, (10'000'000 + f / 2) / f);
  p.slack = std::min<std::int64_t>(p.interval / 4, 10'000);
  p.half_interval = p.interval / 2;
  return p;
}

// True when the refresh rate is within 5 percent of the frame rate. At 60 fps the limit is 3 Hz,
// so 59.94 Hz is paced by the monitor and 144 Hz by the timer. Unknown rates use the timer.
bool vblank_paced(std::uint32_t frame_rate, platform::dxgi::Rational refresh) {
  if (frame_rate == 0 || refresh.numerator == 0 || refresh.denominator == 0) return false;
  double hz = static_cast<double>(refresh.numerator) / refresh.denominator;
  return std::abs(hz - frame_rate) <= 0.05 * frame_rate;
}

DxgiResult run_dxgi_capture_loop(win32::Hwnd game, CaptureHandlerContext context,
                                 std::shared_ptr<std::atomic<bool>> stop,
                                 std::promise<DxgiStartMessage> start,
                                 const DxgiDependencies& dependencies) {
  // Declared before the device and the duplication, so COM ends only after those locals are gone.
  ComApartment com;
  auto device = layer::create_capture_device(context.native_nvenc_first());
  if (!device) {
    // The context goes back with the answer, so the caller still has it for another capture
    // method.
    start.set_value(DxgiUnavailable{"D3D11 device creation failed: " + device.error().display(),
                                    std::move(context)});
    return {};
  }
  // A window on no monitor gives 0 here instead of the nearest monitor, which would record a
  // desktop without the game.
  auto monitor = win32::monitor_from_window(game, win32::MonitorDefault::ToNull);
  if (monitor == 0) {
    start.set_value(DxgiUnavailable{"game window is not on any monitor", std::move(context)});
    return {};
  }
  auto open = open_duplication_for_monitor(device->device, device->context, monitor);
  if (!open) {
    start.set_value(DxgiUnavailable{open.error(), std::move(context)});
    return {};
  }
  // Read now because the context is moved into the handler on the next line.
  auto frame_rate = context.target_fps;
  auto built = dependencies.make_handler(std::move(context), *device);
  if (!built) {
    // This answer carries no context, as it has already been moved to the handler's maker.
    start.set_value(DxgiFailed{built.error().text});
    return std::unexpected(built.error().text);
  }
  auto cell = std::make_shared<capture::HandlerCell>();
  cell->handler = std::move(*built);
  // Answered before the loop starts, so the starter is not kept waiting for the whole recording.
  // Both sides share the cell from here on.
  start.set_value(DxgiStarted{cell});

  auto end = CaptureLoop(game, std::move(*device), monitor, std::move(*open), cell, stop,
                         frame_rate, *dependencies.sleeper)
                 .run();
  switch (end.kind) {
    case LoopEnd::Kind::Normal:
      return {};
    case LoopEnd::Kind::Switch: {
      // The loop object is already destroyed here. The other method continues with the same
      // handler cell, frame rate and stop flag, and a failed switch is recorded in the session
      // like a capture error.
      auto switched = switch_to_wgc(end.text, cell, frame_rate, stop, *dependencies.sleeper);
      if (!switched) record_failure(*cell, switched.error());
      return switched;
    }
    case LoopEnd::Kind::Error:
      break;
  }
  // Recorded in the session as well as returned, since the start was already reported as
  // successful.
  record_failure(*cell, end.text);
  return std::unexpected(end.text);
}

}  // namespace torvex::adapters::recording::wgc_direct
