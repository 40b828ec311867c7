#pragma once
// The Windows Graphics Capture thread: owns the capture device, item, frame
// pool and session for the capture's whole life; the pool lives on the
// thread's dispatcher queue, so every event runs on this thread inside its
// message loop. Two instances: the session's capture (builds its handler)
// and the fallback of the desktop duplication thread (feeds that thread's
// handler). Stopped from outside by WM_QUIT.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/src/adapters/recording/capture/delegates.h"
#include "app/src/adapters/recording/capture/errors.h"
#include "app/src/adapters/recording/capture/handler.h"
#include "app/src/adapters/recording/capture/options.h"
#include "capture/thread_end.h"
#include "core/src/base/thread.h"
#include "platform/win32/message_queue.h"

namespace torvex::adapters::recording::capture {

/// The session instance builds its handler from the context.
struct SessionHandlerInput {
  wgc_direct::CaptureHandlerContext context;
  HandlerFactory factory;
};

/// The fallback instance feeds the duplication loop's handler.
struct FallbackHandlerInput {
  SharedHandlerCell cell;
  std::uint8_t native_nvenc_first = 0;
};

struct WgcCaptureSettings {
  /// Delivered once StartCapture succeeded, the halt flag first.
  std::promise<HaltFlag> halt_sender;
  std::promise<SharedHandlerCell> handler_sender;
  std::string source_id;
  std::variant<SessionHandlerInput, FallbackHandlerInput> handler_input;
  SessionOptionValues options;
  std::uint8_t pixel_format = platform::wgc::kPixelFormatB8G8R8A8UIntNormalized;
};

using WgcResult = std::expected<void, GraphicsCaptureApiError>;

/// Settings for `source_id` as the recording engine fills them: border and
/// interval from `options`, everything else at the platform default.
WgcCaptureSettings make_wgc_settings(std::string source_id,
                                     std::variant<SessionHandlerInput, FallbackHandlerInput> input,
                                     const WgcSessionOptions& options);

/// The thread bodies; each returns once the capture was stopped and torn
/// down. An apartment or teardown failure ends the thread abnormally.
WgcResult run_wgc_capture_thread(WgcCaptureSettings settings);
WgcResult run_wgc_fallback_capture_thread(WgcCaptureSettings settings);

/// How a capture thread ended: its result, or an abnormal end.
using WgcOutcome = std::expected<WgcResult, ::torvex::capture::AbnormalEnd>;

/// A capture thread as its starter holds it.
struct WgcThreadHandle {
  std::optional<base::NamedThread> thread;
  /// GetThreadId of the handle: known before the thread runs.
  platform::win32::ThreadId thread_id = 0;
  std::shared_ptr<std::atomic<bool>> ended;
  std::shared_ptr<std::optional<WgcOutcome>> outcome;

  bool has_ended() const { return ended && ended->load(); }
  /// Waits for the thread and takes how it ended.
  WgcOutcome join();
};

struct StartedWgcCapture {
  WgcThreadHandle thread;
  HaltFlag halt;
  SharedHandlerCell handler;
};

/// Runs `body` with `settings` on a new thread and waits for its halt flag,
/// then its handler cell. A thread that ends without sending them is joined;
/// the error is its result's text, "Failed to join thread" for an abnormal
/// end, or the thread-creation failure.
std::expected<StartedWgcCapture, std::string> start_wgc_capture_thread(
    WgcResult (*body)(WgcCaptureSettings), WgcCaptureSettings settings);

/// Sets the halt flag and posts WM_QUIT, again at once while the thread has
/// no queue yet and has not ended; any other post failure is returned (the
/// thread is then left running unjoined). Then joins the thread.
std::expected<WgcOutcome, platform::win32::Error> stop_wgc_capture_thread(
    StartedWgcCapture& capture);

/// The stop contract for a handle whose halt flag the caller holds.
std::expected<WgcOutcome, platform::win32::Error> stop_wgc_thread(WgcThreadHandle& thread,
                                                                  const HaltFlag& halt);

}  // namespace torvex::adapters::recording::capture
