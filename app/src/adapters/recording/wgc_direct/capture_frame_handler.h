#pragma once
// The receiver of every captured frame of a recording session.
//
// Interface in short: the capture thread builds one handler per session with
// CaptureFrameHandler::create (context, the engine's SegmentOperations, and
// an optional clock), puts it into a CaptureFrameHandlerCell (the "capture
// frame handler" poison-aware lock) shared with the starter and the
// housekeeping thread, and under that lock calls on_captured_frame(frame,
// control) for each frame and on_capture_closed() when the item closes. A
// returned error ends the capture; the control's halt flag asks the thread
// to stop after the call. The handler paces frames to the target rate, hands
// them to the session encoder, falls back once from NVENC to Media
// Foundation, and on a lasting failure puts "<encoder label> failed to
// accept a captured frame: <text>" into the ring state's error slot (the
// context's SegmentRingState, "ring buffer state" lock) and sets the stop flag.
// Inside a call the ring lock and the decision lock are each held for one
// step only, never together.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/native_encoder/mf_d3d11.h"
#include "app/src/adapters/recording/wgc_direct/capture_frame.h"
#include "app/src/adapters/recording/wgc_direct/context.h"
#include "app/src/adapters/recording/wgc_direct/segment_operations.h"
#include "app/src/adapters/recording/wgc_direct/session_encoder.h"
#include "core/src/base/poison_lock.h"
#include "platform/clock/clock.h"
#include "platform/win32/error.h"

namespace torvex::adapters::recording::wgc_direct {

inline constexpr std::string_view kFrameHandlerLock = "capture frame handler";

/// Shared between the capture thread and its starter; setting `halt` asks
/// the capture thread to end its capture normally after the current call.
struct CaptureControl {
  std::atomic<bool> halt{false};
};

/// A failure of a handler call: the display text, and the Windows error
/// when a platform call failed.
struct CaptureHandlerError {
  std::string text;
  std::optional<platform::win32::Error> windows;
  const std::string& display() const { return text; }
};

/// The paced slots of a target frame rate (0 counts as 1), in 100-ns ticks.
struct FramePacing {
  std::int64_t interval = 0;
  std::int64_t slack = 0;
  static FramePacing for_fps(std::uint32_t fps);
};

/// The segment fields the engine's segment operations read and write.
struct SegmentFields {
  /// The open segment's writer; unset between discard or finish and the
  /// next open.
  SessionEncoder writer;
  /// Empty before the first segment.
  std::filesystem::path current_segment_path;
  /// Number of the next segment name.
  std::uint64_t segment_counter = 0;
  platform::clock::SteadyTime segment_started_at{};
  std::optional<platform::clock::SteadyTime> last_defer_log_at;
  /// Frames accepted by the encoder in the open segment (saturating).
  std::uint64_t frames_in_segment = 0;
  /// Capture times of those frames, in order.
  std::vector<std::int64_t> submitted_frame_times;
  /// The scaling facts last recorded; none before the first frame.
  std::optional<records::CaptureDiagnostics> last_scale_facts;
};

struct CaptureFrameHandlerOptions {
  /// Segment clock and tick timing; the process clock when absent.
  std::shared_ptr<platform::clock::Clock> clock;
  /// Given to the Media Foundation writers' bounded waits.
  native_encoder::MfTiming encoder_timing;
};

class CaptureFrameHandler {
 public:
  /// Copies the context, computes the pacing and opens the first segment
  /// (its error is returned). Keeps no device reference.
  static std::expected<std::unique_ptr<CaptureFrameHandler>, std::string> create(
      CaptureHandlerContext context, std::shared_ptr<SegmentOperations> segments,
      CaptureFrameHandlerOptions options = {});

  /// One captured frame: stop check, monotonic test, pacing, encode (with
  /// the one fallback), first-output flag and the housekeeping tick.
  std::expected<void, CaptureHandlerError> on_captured_frame(const CaptureFrame& frame,
                                                             CaptureControl& control);

  /// The capture item closed: discards the open segment and clears the ring.
  std::expected<void, CaptureHandlerError> on_capture_closed();

  /// Waits for the first frame again with fresh pacing (a capture switch).
  void reset_pacing();

  /// Whether the open segment is due: its clock reached the segment length,
  /// or else a rotation was requested (the request is consumed). Callers
  /// hold the handler's lock and run capture_tick when it is.
  bool segment_due();

  const CaptureHandlerContext& context() const { return context_; }
  CaptureHandlerContext& context() { return context_; }
  SegmentFields& segment() { return segment_; }
  const SegmentFields& segment() const { return segment_; }
  /// Copied from the context; cleared by the fallback.
  bool native_nvenc_first() const { return native_nvenc_first_; }
  platform::clock::Clock& clock() const { return *clock_; }
  const native_encoder::MfTiming& encoder_timing() const { return encoder_timing_; }
  const FramePacing& pacing() const { return pacing_; }
  std::optional<std::int64_t> due_time() const { return due_; }

 private:
  CaptureFrameHandler(CaptureHandlerContext context, std::shared_ptr<SegmentOperations> segments,
                      CaptureFrameHandlerOptions options);

  std::expected<void, CaptureHandlerError> submit(const CaptureFrame& frame,
                                                  CaptureControl& control, std::int64_t time);
  CaptureHandlerError report_failure(const std::string& message, CaptureControl& control);
  std::expected<void, CaptureHandlerError> mark_first_output();
  std::expected<void, CaptureHandlerError> tick(CaptureControl& control);

  CaptureHandlerContext context_;
  std::shared_ptr<SegmentOperations> segments_;
  std::shared_ptr<platform::clock::Clock> clock_;
  native_encoder::MfTiming encoder_timing_;
  SegmentFields segment_;
  FramePacing pacing_;
  std::optional<std::int64_t> due_;
  std::optional<std::int64_t> last_timestamp_;
  bool native_nvenc_first_ = false;
  bool first_output_seen_ = false;
};

/// The handler behind its lock, shared by the capture thread, its starter
/// and the housekeeping thread.
using CaptureFrameHandlerCell = base::PoisonLock<std::unique_ptr<CaptureFrameHandler>>;

std::shared_ptr<CaptureFrameHandlerCell> make_handler_cell(
    std::unique_ptr<CaptureFrameHandler> handler);

/// "Native NVENC initialization failed: <first>; Media Foundation fallback
/// failed: <second>".
std::string combined_encoder_init_error(std::string_view first, std::string_view second);

}  // namespace torvex::adapters::recording::wgc_direct
