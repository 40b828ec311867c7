/*
 * Takes captured frames one at a time, drops those that come too early for the target rate and
 * hands the rest to the open segment's encoder. A frame passes the stop check, the pacing and
 * submit, then tick, which lets the segment operations act once the segment is due. If the encoder
 * fails, submit may switch once to Media Foundation; a lasting encoder failure goes through
 * report_failure, which records it in the ring state and stops the session. The members have no
 * locking of their own, so calls must be made under the handler cell's lock.
 */
#include "app/src/adapters/recording/wgc_direct/capture_frame_handler.h"

#include <chrono>
#include <system_error>

#include "core/src/base/saturating.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::adapters::recording::wgc_direct";

std::unexpected<CaptureHandlerError> handler_error(std::string text) {
  return std::unexpected(CaptureHandlerError{std::move(text), std::nullopt});
}

// The file a failed NVENC open created for its segment; it never held a
// picture, and the fallback names a segment of its own.
void remove_empty_segment_file(const SessionEncoder& failed) {
  const auto* nvenc = std::get_if<NvencSegmentWriter>(&failed);
  if (nvenc == nullptr || nvenc->settings.storage_kind != 1) {
    return;
  }
  std::error_code ec;
  // A missing file sets the error code and is left alone, and a file that holds any bytes stays. A
  // failed removal is ignored, so it can't block the fallback.
  if (std::filesystem::file_size(nvenc->settings.segment_path, ec) == 0 && !ec) {
    std::filesystem::remove(nvenc->settings.segment_path, ec);
  }
}

}  // namespace

// Adding half the rate rounds to the nearest tick: 60 fps gives 10,000,030 / 60 = 166,667. The
// slack is a quarter of the interval but at most 10,000 ticks (1 ms), so 60 fps gets 10,000 and
// 1000 fps, with an interval of 10,000, gets 2,500. Extreme rates would round to 0, hence the
// minimum of 1.
FramePacing FramePacing::for_fps(std::uint32_t fps) {
  const std::uint32_t rate = fps == 0 ? 1 : fps;
  const std::uint32_t interval = std::max<std::uint32_t>((rate / 2 + 10'000'000) / rate, 1);
  const std::uint32_t slack = interval / 4 < 10'000 ? interval / 4 : 10'000;
  return FramePacing{interval, slack};
}

std::string combined_encoder_init_error(std::string_view first, std::string_view second) {
  return fmt::format("Native NVENC initialization failed: {}; Media Foundation fallback failed: {}",
                     first, second);
}

std::shared_ptr<CaptureFrameHandlerCell> make_handler_cell(
    std::unique_ptr<CaptureFrameHandler> handler) {
  return std::make_shared<CaptureFrameHandlerCell>(std::string(kFrameHandlerLock),
                                                   std::move(handler));
}

// The context parameter is moved from first, so the pacing and the NVENC flag read context_
// instead. That works because context_ is declared before them and is initialised first.
CaptureFrameHandler::CaptureFrameHandler(CaptureHandlerContext context,
                                         std::shared_ptr<SegmentOperations> segments,
                                         CaptureFrameHandlerOptions options)
    : context_(std::move(context)),
      segments_(std::move(segments)),
      clock_(options.clock ? std::move(options.clock)
                           : std::make_shared<platform::clock::RealClock>()),
      encoder_timing_(std::move(options.encoder_timing)),
      pacing_(FramePacing::for_fps(context_.target_fps)),
      native_nvenc_first_(context_.native_nvenc_first() == 1) {
  segment_.segment_started_at = clock_->now_steady();
}

std::expected<std::unique_ptr<CaptureFrameHandler>, std::string> CaptureFrameHandler::create(
    CaptureHandlerContext context, std::shared_ptr<SegmentOperations> segments,
    CaptureFrameHandlerOptions options) {
  std::unique_ptr<CaptureFrameHandler> handler(
      new CaptureFrameHandler(std::move(context), std::move(segments), std::move(options)));
  // Runs after construction because the segment operations work on the finished handler. On an
  // error the handler is destroyed and the caller gets only the text.
  if (auto opened = handler->segments_->open_next_segment(*handler); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return handler;
}

// Forgetting the last timestamp matters when the new source's times start lower: its frames would
// otherwise be skipped as old. The open segment is left as it is, and the pacing is computed again
// from the context's current rate.
void CaptureFrameHandler::reset_pacing() {
  context_.ring->live.restart();
  due_.reset();
  last_timestamp_.reset();
  pacing_ = FramePacing::for_fps(context_.target_fps);
}

std::expected<void, CaptureHandlerError> CaptureFrameHandler::on_captured_frame(
    const CaptureFrame& frame, CaptureControl& control) {
  // A stop is a normal end: the open segment and the ring are dropped, and halt ends the capture
  // without an error.
  if (context_.stop->load()) {
    segments_->discard_open_segment(*this);
    segments_->clear_replay_ring(*this);
    control.halt.store(true);
    return {};
  }
  LiveFrameCounters& live = context_.ring->live;
  const auto started = clock_->now_steady();
  // The destructor records the handling time on each return below, so skipped and failed frames
  // are measured as well.
  struct Timed {
    LiveFrameCounters& live;
    platform::clock::Clock& clock;
    platform::clock::SteadyTime started;
    ~Timed() { live.handled(clock.now_steady() - started); }
  } timed{live, *clock_, started};
  segments_->choose_scale_path(*this, frame);
  // Without an open writer the frame is neither paced nor counted as skipped, but tick still runs.
  if (!std::holds_alternative<std::monostate>(segment_.writer)) {
    const std::int64_t t = frame.time().value_or(0);
    // Repeated or backward times are dropped. A frame without a time counts as 0, so a second one
    // in a row is dropped too.
    if (last_timestamp_ && t <= *last_timestamp_) {
      live.skipped();
      return {};
    }
    last_timestamp_ = t;
    if (!due_) {
      due_ = base::sat_add(t, pacing_.interval);
    } else {
      // At 60 fps, after a first frame at 0, the next slot is 166,667: a frame at 156,667 is taken
      // early, one at 156,666 is skipped. Skipped frames return before tick.
      if (t < base::sat_sub(*due_, pacing_.slack)) {
        live.skipped();
        return {};
      }
      // Counted from the slot and not from the frame's time, so small delays don't add up and
      // lower the rate.
      std::int64_t next = base::sat_add(*due_, pacing_.interval);
      // At least a whole slot late even for the next one: pace from now.
      if (base::sat_sub(t, next) >= pacing_.interval) {
        // With the slot at 166,667 and a frame at 500,001, the next slot would be 333,334, a full
        // interval behind. Pacing from the frame gives 666,668 and avoids a burst of frames
        // catching up.
        next = base::sat_add(t, pacing_.interval);
      }
      due_ = next;
    }
    if (auto submitted = submit(frame, control, t); !submitted) {
      return submitted;
    }
  }
  return tick(control);
}

// Encodes one frame and does the bookkeeping only after the encoder has accepted it. A first
// failure may be retried on Media Foundation; without that option, or once NVENC is locked in, it
// is final.
std::expected<void, CaptureHandlerError> CaptureFrameHandler::submit(const CaptureFrame& frame,
                                                                     CaptureControl& control,
                                                                     std::int64_t time) {
  auto encoded = encode_captured_frame(segment_.writer, frame);
  if (!encoded) {
    std::string first = encoded.error().text;
    if (!native_nvenc_first_) {
      return std::unexpected(report_failure(first, control));
    }
    // Copied out so that the decision lock is released before report_failure takes the ring lock.
    bool locked = false;
    {
      auto decision = context_.native_encoder_decision->lock();
      if (!decision) {
        return std::unexpected(report_failure(first, control));
      }
      locked = **decision;
    }
    // Once NVENC produced a session, the ring stays NVENC-only.
    if (locked) {
      return std::unexpected(report_failure(first, control));
    }
    TORVEX_WARN(kTarget,
                "native NVENC failed to start; falling back to Media Foundation for this "
                "recording session",
                log::display("source_id", context_.source_id), log::display("error", first));
    // Nothing sets this flag again, so a handler falls back at most once. It is cleared before the
    // next segment opens because the segment operations receive this handler and can read it.
    native_nvenc_first_ = false;
    // Moving the writer out leaves the slot empty for the next segment, while the failed writer
    // lives on until its file path has been read.
    SessionEncoder failed = std::exchange(segment_.writer, std::monostate{});
    remove_empty_segment_file(failed);
    failed = std::monostate{};
    if (auto opened = segments_->open_next_segment(*this); !opened) {
      return handler_error(std::move(opened.error()));
    }
    // Retries the same frame, so a successful fallback loses no picture. If this fails too, the
    // message holds both errors.
    if (auto retried = encode_captured_frame(segment_.writer, frame); !retried) {
      return std::unexpected(
          report_failure(combined_encoder_init_error(first, retried.error().text), control));
    }
  }

  segment_.frames_in_segment = base::sat_add(segment_.frames_in_segment, std::uint64_t{1});
  // Gains one entry for each accepted frame, in step with the count above; skipped and refused
  // frames never appear.
  segment_.submitted_frame_times.push_back(time);
  context_.ring->live.encoded(time, pacing_.interval, encoder_queue_depth(segment_.writer));
  if (auto label = media_foundation_label(segment_.writer);
      label && *label != context_.encoder_label) {
    context_.encoder_label = *label;
  }
  segments_->choose_scale_path(*this, frame);
  // Once the flag is set, later frames no longer take the ring lock here.
  if (!first_output_seen_ && has_first_output(segment_.writer)) {
    if (auto marked = mark_first_output(); !marked) {
      return marked;
    }
  }
  TORVEX_TRACE(kTarget, "recording encoder accepted captured frame",
               log::display("source_id", context_.source_id),
               log::display("encoder", context_.encoder_label),
               log::display("frames_submitted", segment_.frames_in_segment));
  return {};
}

std::expected<void, CaptureHandlerError> CaptureFrameHandler::mark_first_output() {
  auto fields = context_.ring->fields.lock();
  if (!fields) {
    return handler_error(std::move(fields.error()));
  }
  first_output_seen_ = true;
  // Waiters are woken only on the change from false to true, as the ring may already be marked
  // ready.
  if (!(*fields)->output_ready) {
    (*fields)->output_ready = true;
    context_.ring->changed.notify_all();
  }
  return {};
}

// The ring gets the text with the encoder label in front, while the returned error carries the
// bare message.
CaptureHandlerError CaptureFrameHandler::report_failure(const std::string& message,
                                                        CaptureControl& control) {
  TORVEX_WARN(kTarget, "recording encoder failed to accept captured frame",
              log::display("source_id", context_.source_id),
              log::display("encoder", context_.encoder_label),
              log::display("frames_submitted", segment_.frames_in_segment),
              log::display("error", message));
  std::string text = context_.encoder_label + " failed to accept a captured frame: " + message;
  // The lock ends with this block, before the segment operations below run. If it can't be taken,
  // the failure text is not stored, but the session is still stopped.
  if (auto fields = context_.ring->fields.lock()) {
    (*fields)->running = false;
    (*fields)->failure = text;
    context_.ring->changed.notify_all();
  }
  context_.stop->store(true);
  segments_->discard_open_segment(*this);
  segments_->clear_replay_ring(*this);
  control.halt.store(true);
  return CaptureHandlerError{message, std::nullopt};
}

// With 1 s segments, a request raised at 0.5 s makes the segment due at once and is used up by
// this call. Calling this without then running capture_tick would lose the request.
bool CaptureFrameHandler::segment_due() {
  // A request raised while the segment is already due by time is left for
  // the next segment.
  return clock_->now_steady() - segment_.segment_started_at >=
             std::chrono::seconds(context_.segment_seconds) ||
         context_.rotate_requested->exchange(false);
}

std::expected<void, CaptureHandlerError> CaptureFrameHandler::tick(CaptureControl& control) {
  if (!segment_due()) {
    return {};
  }
  const LiveFrameStats live = context_.ring->live.snapshot();
  TORVEX_DEBUG(kTarget, "recording live frame timing",
               log::display("source_id", context_.source_id),
               log::display("frames_encoded", live.frames_encoded),
               log::display("frames_skipped", live.frames_skipped),
               log::display("slots_missed", live.slots_missed),
               log::display("handler_median_us", live.handler_median.count()),
               log::display("handler_max_us", live.handler_max.count()),
               log::display("encoder_queue_depth", live.encoder_queue_depth),
               log::display("encoder_queue_depth_max", live.encoder_queue_depth_max));
  if (auto ticked = segments_->capture_tick(*this); !ticked) {
    return handler_error(std::move(ticked.error()));
  }
  // The stop flag may have been set while capture_tick ran; checking here ends the capture without
  // waiting for another frame.
  if (context_.stop->load()) {
    segments_->clear_replay_ring(*this);
    control.halt.store(true);
  }
  return {};
}

// Sets neither stop nor halt: the item is already gone, so only the segment and the ring are
// cleaned up.
std::expected<void, CaptureHandlerError> CaptureFrameHandler::on_capture_closed() {
  TORVEX_DEBUG(kTarget, "recording capture source closed; discarding in-flight segment",
               log::display("explicit_stop", context_.stop->load()));
  segments_->discard_open_segment(*this);
  segments_->clear_replay_ring(*this);
  return {};
}

}  // namespace torvex::adapters::recording::wgc_direct
