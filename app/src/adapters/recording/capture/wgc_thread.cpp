/*
 * Runs one Windows Graphics Capture session on a thread of its own and gives the caller the means
 * to stop and join it. The starter moves the settings into the thread and blocks on two promises
 * inside them; `run_capture` fulfils these once capture has started, while an earlier return
 * destroys them and so wakes the starter to collect the error. From then on frame and close events
 * run on the capture thread through its message loop, sharing a halt flag, a handler cell and an
 * error slot. A stop sets the halt flag, posts WM_QUIT and joins; the thread then drains its
 * queue, tears the session down and reports the last stored error.
 */
#include "app/src/adapters/recording/capture/wgc_thread.h"

#include <thread>

#include "app/src/adapters/recording/capture/session.h"
#include "capture/mta_guard.h"

namespace torvex::adapters::recording::capture {
namespace {

namespace layer = ::torvex::capture;
namespace wgc = platform::wgc;
namespace win32 = platform::win32;
using Kind = GraphicsCaptureApiError::Kind;

std::unexpected<GraphicsCaptureApiError> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(GraphicsCaptureApiError{kind, std::move(detail)});
}

// Wraps an error of the session layer, whose text then starts with "Graphics capture error: ".
// Failures with a kind of their own go through `fail` instead.
std::unexpected<GraphicsCaptureApiError> session_fail(const CaptureSessionError& error) {
  return std::unexpected(GraphicsCaptureApiError::session(error));
}

std::unexpected<GraphicsCaptureApiError> windows_fail(const win32::Error& error) {
  return session_fail(CaptureSessionError::windows(error));
}

// A call that returned a shared object, or its failure (0 when empty).
template <class T>
std::optional<win32::Error> failed(const std::expected<std::shared_ptr<T>, win32::Error>& r) {
  if (!r) return r.error();
  // A call can succeed and still hand back null. Turning that into an error here spares each
  // caller a second check before it uses the object.
  if (*r == nullptr) return win32::Error{0};
  return std::nullopt;
}

// Returns when `get_message` yields false, as it does for WM_QUIT. The dispatcher queue belongs to
// this thread, so its events run only while messages are pumped here.
void run_message_loop() {
  win32::Msg msg;
  while (win32::get_message(msg)) {
    win32::translate_message(msg);
    win32::dispatch_message(msg);
  }
}

// The fallback's handler: the duplication loop's handler, reached through
// its own cell so the two capture paths never run it at once.
class FallbackHandler final : public FrameHandler {
 public:
  // Shares ownership of the duplication loop's cell. When the fallback ends, only this reference
  // goes away.
  explicit FallbackHandler(SharedHandlerCell inner) : inner_(std::move(inner)) {}

  std::expected<void, HandlerError> on_captured_frame(wgc_direct::CaptureFrame& frame,
                                                      CaptureControl& control) override {
    // Held for the whole call, so the duplication loop cannot enter the handler while a frame is
    // being processed. The other forwarding methods that take this lock follow the same rule.
    std::lock_guard lock(inner_->mutex);
    return inner_->handler->on_captured_frame(frame, control);
  }
  std::expected<void, HandlerError> on_capture_closed() override {
    std::lock_guard lock(inner_->mutex);
    return inner_->handler->on_capture_closed();
  }
  const wgc_direct::CaptureHandlerContext& context() const override {
    // Returned without the lock: it would be released on return and could not protect the
    // reference that the caller keeps.
    return inner_->handler->context();  // never changes after the session start
  }
  std::uint64_t frames_in_open_segment() const override {
    std::lock_guard lock(inner_->mutex);
    return inner_->handler->frames_in_open_segment();
  }
  std::expected<void, HandlerError> finish_session_encoder() override {
    std::lock_guard lock(inner_->mutex);
    return inner_->handler->finish_session_encoder();
  }
  std::expected<void, HandlerError> discard_open_segment() override {
    std::lock_guard lock(inner_->mutex);
    return inner_->handler->discard_open_segment();
  }
  std::expected<void, HandlerError> open_next_segment() override {
    std::lock_guard lock(inner_->mutex);
    return inner_->handler->open_next_segment();
  }
  void clear_replay_ring() override {
    std::lock_guard lock(inner_->mutex);
    inner_->handler->clear_replay_ring();
  }
  void reset_software_pacing(std::int64_t interval, std::int64_t slack) override {
    std::lock_guard lock(inner_->mutex);
    inner_->handler->reset_software_pacing(interval, slack);
  }

 private:
  SharedHandlerCell inner_;
};

// Steps 2 to 20 of the start, then the run and the teardown. Locals are
// declared in the order of the start, so a failure releases what exists in
// reverse: the capture objects first, the apartment guard last.
WgcResult run_capture(WgcCaptureSettings& settings, layer::WinRtMtaGuard& /*guard*/) {
  // The queue is tied to the current thread and has to exist before the frame pool, which delivers
  // its events through the queue of the thread that creates it.
  auto controller =
      wgc::create_dispatcher_queue_controller({12, wgc::kDqTypeThreadCurrent, wgc::kDqtatComNone});
  if (failed(controller)) return fail(Kind::FailedToCreateDispatcherQueueController);
  // Handed to both delegates, which need to know the thread whose loop they are to end.
  auto thread = win32::get_current_thread_id();

  std::uint8_t native_nvenc = 0;
  if (auto* session = std::get_if<SessionHandlerInput>(&settings.handler_input)) {
    // Must be read before the factory call below, which moves the context out of the settings.
    native_nvenc = session->context.native_nvenc_first();
  } else {
    native_nvenc = std::get<FallbackHandlerInput>(settings.handler_input).native_nvenc_first;
  }
  auto device = layer::create_capture_device(native_nvenc);
  if (!device) return fail(Kind::DirectXError, device.error().display());
  // Shared by both delegates and read once at the very end, because an event handler has no caller
  // to return an error to.
  auto errors = std::make_shared<ErrorSlot>();

  auto cell = std::make_shared<HandlerCell>();
  if (auto* session = std::get_if<SessionHandlerInput>(&settings.handler_input)) {
    // The handler gets the same device that the capture uses, so it can work on the captured
    // textures directly.
    auto built = session->factory(std::move(session->context), *device);
    if (!built) return fail(Kind::NewHandlerError, built.error().text);
    cell->handler = std::move(*built);
  } else {
    cell->handler = std::make_unique<FallbackHandler>(
        std::get<FallbackHandlerInput>(settings.handler_input).cell);
  }

  WgcCapture capture;
  capture.device = device->device;
  capture.context = device->context;
  capture.handler = cell;
  capture.errors = errors;
  auto target = wgc_direct::resolve_monitor_target(settings.source_id);
  if (!target) return fail(Kind::ItemConvertFailed);
  capture.target = std::move(*target);

  // Checked before any session object exists, so an option that the platform lacks ends the start
  // early. The options are applied further down, once there is a session.
  if (auto checked = check_session_options(settings.options); !checked) {
    return session_fail(checked.error());
  }
  // Stays empty for a monitor, which has no title bar; a window without one gives 0 instead.
  std::optional<std::uint32_t> title_bar;
  if (capture.target.kind == wgc_direct::CaptureTarget::Kind::Window) {
    auto height = window_title_bar_height(capture.target.handle);
    if (!height) {
      return session_fail({CaptureSessionError::Kind::WindowError, height.error().display()});
    }
    title_bar = *height;
  }
  // The frame pool takes the WinRT form of the D3D11 device. A failure here is reported as a
  // session error, unlike a failure to create the device itself.
  auto direct3d = layer::create_direct3d_device(*capture.device);
  if (!direct3d) {
    return session_fail(CaptureSessionError::directx(
        layer::DeviceError(layer::DeviceError::WindowsError{direct3d.error()})));
  }
  capture.direct3d_device = *direct3d;

  auto& item = *capture.target.item;
  auto size = item.size();
  if (!size) return windows_fail(size.error());
  // Two buffers at the size the item has now. When the source changes size later, the pool is
  // recreated while frames are being handled, not here.
  auto pool = wgc::FramePool::create(capture.direct3d_device, settings.pixel_format, 2, *size);
  if (auto e = failed(pool)) return windows_fail(*e);
  capture.pool = *pool;
  auto session = capture.pool->create_capture_session(capture.target.item);
  if (auto e = failed(session)) return windows_fail(*e);
  capture.session = *session;
  // One flag for both delegates and, through the promise below, for the starter.
  capture.halt = std::make_shared<std::atomic<bool>>(false);

  // Registered before the capture starts, so that a window closed right after the start is still
  // noticed.
  auto closed = ClosedDelegate::create({capture.halt, cell, errors, thread});
  auto closed_token = item.add_closed(closed.get());
  if (!closed_token) return windows_fail(closed_token.error());
  capture.closed_token = *closed_token;

  auto last_size = item.size();
  if (!last_size) return windows_fail(last_size.error());
  // Gets the device and the pixel format besides the handler, as it also has to recreate the pool
  // on a resize. Sharing the halt flag and the error slot with the close delegate lets each see
  // what the other has stored.
  auto arrived = FrameArrivedDelegate::create(
      {title_bar, capture.halt, std::make_shared<wgc::SizeInt32>(*last_size),
       capture.direct3d_device, capture.device, capture.context, cell, errors,
       settings.pixel_format, thread});
  auto arrived_token = capture.pool->add_frame_arrived(arrived.get());
  if (!arrived_token) return windows_fail(arrived_token.error());
  capture.frame_arrived_token = *arrived_token;

  // Applied before the start, so the first frame already follows them.
  if (auto applied = apply_session_options(*capture.session, settings.options); !applied) {
    return session_fail(applied.error());
  }
  if (auto started = capture.session->start_capture(); !started) {
    return windows_fail(started.error());
  }
  capture.started = true;
  // The starter is released only here, with the capture running. Each return above leaves both
  // promises unfulfilled, and a failure after this point can be seen only through the join.
  settings.halt_sender.set_value(capture.halt);
  settings.handler_sender.set_value(cell);

  run_message_loop();

  // The shutdown finishes only while this thread keeps pumping, hence the second loop. The
  // completion handler posts the WM_QUIT that ends that loop; without it the loop would wait
  // forever.
  auto action = (*controller)->shutdown_queue_async();
  if (failed(action)) return fail(Kind::FailedToShutdownDispatcherQueue);
  if (!(*action)->set_completed([] { win32::post_quit_message(0); })) {
    return fail(Kind::FailedToSetDispatcherQueueCompletedHandler);
  }
  // Runs what the queue still holds, up to the completion's WM_QUIT.
  run_message_loop();

  stop_capture_session(capture);
  capture = WgcCapture{};
  // Read after the drain, because an event still in the queue may store a newer error. If a frame
  // fails and the queued close then fails too, the close error is reported.
  if (auto error = errors->take()) return fail(Kind::FrameHandlerError, error->text);
  return {};
}

WgcResult run(WgcCaptureSettings settings) {
  // Surrounds `run_capture` completely, so its locals are gone before the apartment is released.
  // There is no result to check: a failure here ends the thread abnormally.
  auto guard = layer::WinRtMtaGuard::acquire();
  auto result = run_capture(settings, guard);
  guard.release();
  return result;
}

}  // namespace

WgcCaptureSettings make_wgc_settings(std::string source_id,
                                     std::variant<SessionHandlerInput, FallbackHandlerInput> input,
                                     const WgcSessionOptions& options) {
  WgcCaptureSettings settings;
  settings.source_id = std::move(source_id);
  settings.handler_input = std::move(input);
  // 0 leaves the border as the platform draws it and works where it cannot be toggled; 2 makes the
  // start fail there.
  settings.options.border = options.border == BorderChoice::WithoutBorder ? 2 : 0;
  settings.options.min_update_interval = options.min_update_interval;
  return settings;
}

WgcResult run_wgc_capture_thread(WgcCaptureSettings settings) { return run(std::move(settings)); }

// The same body as a normal session. The alternative held in `handler_input` decides whether a
// handler is built or the existing one is wrapped.
WgcResult run_wgc_fallback_capture_thread(WgcCaptureSettings settings) {
  return run(std::move(settings));
}

// Meant to be called once, since it moves the outcome out. The thread's end makes the outcome
// readable without a lock; a handle that never had a thread gives an abnormal end.
WgcOutcome WgcThreadHandle::join() {
  if (thread) {
    thread->join();
    thread.reset();
  }
  if (outcome && outcome->has_value()) return std::move(**outcome);
  return std::unexpected(layer::AbnormalEnd{"thread was not started"});
}

std::expected<StartedWgcCapture, std::string> start_wgc_capture_thread(
    WgcResult (*body)(WgcCaptureSettings), WgcCaptureSettings settings) {
  // Both futures must be taken before the settings, and the promises in them, are moved away.
  auto halt = settings.halt_sender.get_future();
  auto cell = settings.handler_sender.get_future();
  WgcThreadHandle handle;
  // Reserved before the thread exists, so the handle is complete from the start and the thread
  // binds itself to this id.
  handle.thread_id = win32::reserve_thread_id();
  handle.ended = std::make_shared<std::atomic<bool>>(false);
  handle.outcome = std::make_shared<std::optional<WgcOutcome>>();
  // The starter keeps a reference to this object too. The body therefore has to move the settings
  // out: otherwise the promises would outlive a failed start and `get` below would never return.
  auto shared = std::make_shared<WgcCaptureSettings>(std::move(settings));
  auto spawned = base::spawn_named(
      "", [body, shared, id = handle.thread_id, ended = handle.ended, outcome = handle.outcome] {
        win32::bind_current_thread_id(id);
        *outcome = layer::run_until_abnormal_end([&] { return body(std::move(*shared)); });
        // Set after the outcome is stored, so whoever sees the flag knows that the result is
        // there.
        ended->store(true);
      });
  if (!spawned) return std::unexpected(spawned.error());
  handle.thread.emplace(std::move(*spawned));

  StartedWgcCapture started;
  try {
    started.halt = halt.get();
    started.handler = cell.get();
  } catch (const std::future_error&) {
    // The promises can break a moment before the outcome is written, so it is read only after
    // joining. A thread that succeeds without fulfilling them also counts as a failed start.
    auto outcome = handle.join();
    if (!outcome) return std::unexpected(std::string("Failed to join thread"));
    if (!*outcome) return std::unexpected(outcome->error().display());
    return std::unexpected(std::string("Failed to join thread"));
  }
  started.thread = std::move(handle);
  return started;
}

std::expected<WgcOutcome, win32::Error> stop_wgc_thread(WgcThreadHandle& thread,
                                                        const HaltFlag& halt) {
  // Set before the quit message, so that frames still queued are skipped while the thread drains.
  // A null flag is allowed.
  if (halt) halt->store(true);
  while (true) {
    auto posted = win32::post_thread_message(thread.thread_id, win32::kWmQuit, 0, 0);
    if (posted) break;
    // Windows refuses a post with this code both before the thread has a message queue and after
    // it has ended. The first case is retried; `has_ended` tells it from the second, where joining
    // is all that is left.
    bool no_queue_yet =
        posted.error().code == win32::hresult_from_win32(win32::kErrorInvalidThreadId);
    if (no_queue_yet && thread.has_ended()) break;
    if (!no_queue_yet) {
      // Without WM_QUIT the thread would never end; nobody can join it.
      if (thread.thread) thread.thread->detach();
      thread.thread.reset();
      return std::unexpected(posted.error());
    }
    std::this_thread::yield();
  }
  return thread.join();
}

std::expected<WgcOutcome, win32::Error> stop_wgc_capture_thread(StartedWgcCapture& capture) {
  return stop_wgc_thread(capture.thread, capture.halt);
}

}  // namespace torvex::adapters::recording::capture
