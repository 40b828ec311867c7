/*
 * Runs the life of a recording segment: it opens a writer, decides on each due tick whether to
 * wait, cut, rotate or fail, and moves finished footage into the replay ring. capture_tick drives
 * this, and both the memory cut and the full encoder finish end in finalize_segment, which checks
 * the frame times and pushes. The handler's segment state (path, counter, clock, submitted frame
 * times) is shared by all these steps, so a segment must be finalized before next_segment_path
 * resets its path and clock. Failures travel back as text, and the watchdog also records its own
 * in the ring.
 */
#include "app/src/adapters/recording/wgc_direct/segment_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include "app/src/adapters/recording/native_encoder/codec_info.h"
#include "app/src/adapters/recording/native_encoder/mf_stream.h"
#include "app/src/adapters/recording/recording_error.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring_state.h"
#include "core/src/base/saturating.h"
#include "core/src/log/log.h"
#include "core/src/recording/pending_clip_window.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::adapters::recording::wgc_direct";
constexpr std::uint64_t kMiB = 1u << 20;

// An empty path and a failed query both count as "no file", so callers need no error branch.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::uint64_t audio_bytes(const std::vector<audio::AacPacket>& packets) {
  std::uint64_t total = 0;
  for (const auto& packet : packets) {
    total += packet.bytes ? packet.bytes->size() : 0;
  }
  return total;
}

std::uint64_t segment_audio_bytes(const RingSegment& segment) {
  std::uint64_t total = audio_bytes(segment.audio_chunks);
  for (const auto& group : segment.audio_groups) {
    total += audio_bytes(group.chunks);
  }
  return total;
}

// Feeds the log line only, so a file whose size cannot be read counts as 0 bytes instead of
// failing the segment.
std::uint64_t stream_bytes(const RingSegment& segment) {
  if (segment.memory) {
    return segment.memory->size();
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(segment.path, ec);
  return ec ? 0 : size;
}

// Drops the fraction, so 2.9 s gives 2. The clamp keeps a negative or oversized difference from
// wrapping in the cast.
std::uint32_t whole_seconds_since(platform::clock::Clock& clock,
                                  platform::clock::SteadyTime since) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now_steady() - since);
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(seconds.count(), 0, std::numeric_limits<std::uint32_t>::max()));
}

// Must choose by the same test as open_next_segment, native_nvenc_first; otherwise the file
// extension would belong to a different encoder than the writer.
SegmentCodecInfo session_codec_info(const CaptureFrameHandler& handler) {
  const auto& context = handler.context();
  if (handler.native_nvenc_first()) {
    // NVENC names 0 (auto) and 1 alike.
    return native_encoder::nvenc_segment_codec_info(context.codec_index());
  }
  return native_encoder::mf_segment_codec_info(context.requested_codec);
}

// The result points into the variant and is only valid until the writer is replaced; null means
// that no writer is open.
const std::filesystem::path* writer_path(const SessionEncoder& writer) {
  if (const auto* nvenc = std::get_if<NvencSegmentWriter>(&writer)) {
    return &nvenc->settings.segment_path;
  }
  if (const auto* mf = std::get_if<MfSegmentWriter>(&writer)) {
    return &mf->settings.segment_path;
  }
  return nullptr;
}

// Output the writer's encoder still owes the session: the NVENC session is
// open, or Media Foundation holds frames in flight.
bool output_still_to_come(const SessionEncoder& writer) {
  if (const auto* nvenc = std::get_if<NvencSegmentWriter>(&writer)) {
    return nvenc->session != nullptr;
  }
  if (const auto* mf = std::get_if<MfSegmentWriter>(&writer)) {
    return mf->encoder && mf->encoder->pending_frames() > 0;
  }
  return false;
}

FinishedSegment finished_from(EncodedSegment encoded, std::filesystem::path path) {
  FinishedSegment finished;
  finished.path = std::move(path);
  finished.codec = std::move(encoded.info);
  finished.emitted_frame_times = std::move(encoded.emitted_frame_times);
  finished.memory = std::move(encoded.memory);
  return finished;
}

std::string timing_mismatch_text(std::size_t emitted, std::size_t submitted) {
  return fmt::format(
      "Encoder segment timing mismatch: {} emitted versus {} submitted frames; refusing "
      "incomplete or reordered footage",
      emitted, submitted);
}

// Ends the session with `text` as its failure.
void record_failure(CaptureFrameHandler& handler, const std::string& text) {
  const auto& context = handler.context();
  if (auto fields = context.ring->fields.lock()) {
    (*fields)->running = false;
    (*fields)->failure = text;
    context.ring->changed.notify_all();
  }
  context.stop->store(true);
}

void log_ring_window(const CaptureFrameHandler& handler, const SegmentRing& ring) {
  const auto& context = handler.context();
  // Stays silent until the ring has reached its time limit or its byte budget; one of the two is
  // enough.
  if (ring.total_seconds() < context.retention_seconds &&
      ring.total_bytes() < context.ring_byte_budget) {
    return;
  }
  TORVEX_TRACE(kTarget, "recording ring window status",
               log::display("buffered_seconds", ring.total_seconds()),
               log::display("target_buffer_seconds", context.retention_seconds),
               log::display("segments", ring.size()),
               log::display("memory_mb", ring.total_bytes() / kMiB),
               log::display("max_memory_mb", context.ring_byte_budget / kMiB));
}

}  // namespace

std::string no_frame_watchdog_text() {
  return fmt::format(
      "Capture source produced no video frames for {} seconds. Make sure the game/window is "
      "visible and updating, or switch to a monitor capture source.",
      kNoFrameWatchdog.count());
}

std::optional<SegmentAudioGroup> ring_window_entry(std::string_view source_id,
                                                   AudioWindowEntry& entry) {
  if (entry.packets.empty()) {
    return std::nullopt;
  }
  // The label is copied and only the packets are taken, so the entry can go on collecting for the
  // next segment.
  return SegmentAudioGroup{std::string(source_id), entry.track_label,
                           std::exchange(entry.packets, {})};
}

// The name uses the counter before it is raised: counter 7 gives "segment_00000007" and leaves 8.
// Restarting the clock here also restarts the no-frame watchdog, and clearing the log time lets
// the new segment report its first deferral at once.
void next_segment_path(CaptureFrameHandler& handler) {
  auto& segment = handler.segment();
  const std::string name = fmt::format("segment_{:08}.{}", segment.segment_counter,
                                       session_codec_info(handler).file_extension);
  segment.current_segment_path = handler.context().segments_folder / name;
  segment.segment_counter = base::sat_add(segment.segment_counter, std::uint64_t{1});
  segment.segment_started_at = handler.clock().now_steady();
  segment.last_defer_log_at.reset();
}

// Works in a fixed order: skip an empty segment, settle the path, measure the duration, compare
// the frame times, then push. A timing mismatch returns before the frame counter is reset and
// before anything reaches the ring.
std::expected<void, std::string> finalize_segment(CaptureFrameHandler& handler,
                                                  FinishedSegment finished) {
  auto& segment = handler.segment();
  const auto& context = handler.context();
  const bool path_exists = file_exists(finished.path);
  // Footage counts as present when it is in memory or on disk; frames without either are skipped
  // just like a segment with no frames.
  if (segment.frames_in_segment == 0 || (!finished.memory && !path_exists)) {
    TORVEX_DEBUG(kTarget, "skipped empty recording segment",
                 log::display("frames", segment.frames_in_segment),
                 log::display("path_exists", path_exists),
                 log::display("memory_bytes", finished.memory ? finished.memory->size() : 0));
    // The skipped segment's frames must not count against the next one, or
    // its timing check fails and the session ends.
    segment.frames_in_segment = 0;
    segment.submitted_frame_times.clear();
    return {};
  }

  // Bytes held in memory have no file behind them, so the ring entry takes the current segment's
  // name as its path.
  if (finished.memory && !path_exists) {
    finished.path = segment.current_segment_path;
  }
  segment.current_segment_path = finished.path;
  // At least 1, because the duration is the divisor of the frame rate below and a segment may
  // close within its first second.
  const std::uint32_t duration =
      std::max<std::uint32_t>(whole_seconds_since(handler.clock(), segment.segment_started_at), 1);

  std::vector<std::int64_t> frame_times;
  // When the writer tracks its output, the emitted times must equal the submitted ones in number,
  // value and order. Without tracking there is nothing to compare, and the submitted times are
  // taken as they are. Either way the submitted list ends up empty for the next segment.
  if (finished.emitted_frame_times) {
    auto& emitted = *finished.emitted_frame_times;
    if (emitted.empty() || emitted != segment.submitted_frame_times) {
      return std::unexpected(
          timing_mismatch_text(emitted.size(), segment.submitted_frame_times.size()));
    }
    frame_times = std::move(emitted);
    segment.submitted_frame_times.clear();
  } else {
    frame_times = std::exchange(segment.submitted_frame_times, {});
  }
  const std::uint64_t frames = frame_times.size();
  // A lone frame (a segment cut right after it) has no rate of its own: the
  // session's rate gives it one frame time, not the whole counted second,
  // so a clip ending on it does not run past its last frame.
  const std::uint32_t fps =
      frames == 1 && context.target_fps > 0
          ? context.target_fps
          : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                (frames + duration / 2) / duration, 1, std::numeric_limits<std::uint32_t>::max()));
  segment.frames_in_segment = 0;

  RingSegment ring_segment;
  ring_segment.path = finished.path;
  ring_segment.audio_chunks = std::move(finished.audio_chunks);
  ring_segment.audio_groups = std::move(finished.audio_groups);
  ring_segment.frame_timestamps = std::move(frame_times);
  ring_segment.codec = std::move(finished.codec);
  ring_segment.memory = std::move(finished.memory);
  ring_segment.width = context.output_width;
  ring_segment.height = context.output_height;
  ring_segment.fps = fps;
  ring_segment.finalized = true;

  TORVEX_TRACE(kTarget, "finalized recording segment", log::display("duration_seconds", duration),
               log::display("frames", frames), log::display("fps", fps),
               log::display("requested_fps", context.target_fps),
               log::display("storage", context.storage_disk() ? "Disk" : "RAM"),
               log::display("bytes", stream_bytes(ring_segment)),
               log::display("audio_bytes", segment_audio_bytes(ring_segment)),
               log::display("container", ring_segment.codec.container_label),
               log::display("video_timestamps", frames));

  // The pending clip window is read anew for every push, so a clip request made during the session
  // affects the limits from the next segment on.
  const RingLimits limits{
      context.retention_seconds, context.ring_byte_budget,
      pin_from_pending(::torvex::recording::pending_clip_window_start().load())};
  auto pushed = push_segment(*context.ring, std::move(ring_segment), duration, limits,
                             handler.clock().now_steady());
  if (!pushed) {
    return pushed;
  }
  (void)context.ring->fields.with(
      [&](SegmentRingFields& fields) { log_ring_window(handler, fields.ring); });
  return {};
}

// Also used for the first segment's folder: create_directories succeeds when the folder already
// exists. The new path must be set before the settings are built from it, and the writer begins
// with its encoder parts empty.
std::expected<void, std::string> SegmentFiles::open_next_segment(CaptureFrameHandler& handler) {
  std::error_code ec;
  std::filesystem::create_directories(handler.context().segments_folder, ec);
  if (ec) {
    return std::unexpected(io_error_text(ec.value()));
  }
  next_segment_path(handler);
  auto& segment = handler.segment();
  auto settings =
      SegmentWriterSettings::from_context(handler.context(), segment.current_segment_path);
  if (handler.native_nvenc_first()) {
    segment.writer =
        NvencSegmentWriter{settings, handler.context().native_encoder_decision, {}, {}};
  } else {
    segment.writer = MfSegmentWriter{settings, handler.encoder_timing(), {}, {}, false};
  }
  return {};
}

// The writer is destroyed before its file is removed, so it no longer uses the path. A segment
// that never had a file is fine, since the removal ignores errors. The frame records are cleared
// so they cannot count against the next segment's timing check.
void SegmentFiles::discard_open_segment(CaptureFrameHandler& handler) {
  auto& segment = handler.segment();
  segment.writer = std::monostate{};
  if (!segment.current_segment_path.empty()) {
    remove_quietly(segment.current_segment_path);
  }
  segment.frames_in_segment = 0;
  segment.submitted_frame_times.clear();
}

void SegmentFiles::clear_replay_ring(CaptureFrameHandler& handler) {
  auto& ring = *handler.context().ring;
  auto fields = ring.fields.lock();
  if (!fields) {
    return;
  }
  (*fields)->running = false;
  // A failed session keeps its footage for the clip save that reports it.
  if (!(*fields)->failure) {
    // The ring is emptied and its files are deleted under the same lock, so no reader holding that
    // lock sees an entry whose file is already gone.
    for (const auto& path : (*fields)->ring.drain_all()) {
      remove_quietly(path);
    }
  }
  ring.changed.notify_all();
}

std::expected<void, std::string> SegmentFiles::finish_session_encoder(
    CaptureFrameHandler& handler) {
  auto& writer = handler.segment().writer;
  const auto* path = writer_path(writer);
  if (path == nullptr) {
    return {};
  }
  // Copied, because the pointer leads into the writer, which the next call receives by reference
  // and may change.
  std::filesystem::path segment_path = *path;
  auto ended = finish_session_encoder_state(writer);
  if (!ended) {
    return std::unexpected(std::move(ended.error().text));
  }
  return finalize_segment(handler, finished_from(std::move(*ended), std::move(segment_path)));
}

// Without frames the segment waits or is restarted. With frames, memory storage first tries to cut
// the running encoder's output, while disk storage ends the encoder and opens a new writer. An
// error returned here means the segment was not rotated.
std::expected<void, std::string> SegmentFiles::capture_tick(CaptureFrameHandler& handler) {
  auto& segment = handler.segment();
  const auto& context = handler.context();
  const auto now = handler.clock().now_steady();

  if (segment.frames_in_segment == 0) {
    if (now - segment.segment_started_at < kNoFrameWatchdog) {
      // With the 2 s interval, a message at 3.0 s silences a tick at 4.5 s, and the one at 5.0 s
      // logs again.
      if (segment.last_defer_log_at && now - *segment.last_defer_log_at < kDeferLogInterval) {
        return {};
      }
      TORVEX_DEBUG(kTarget,
                   "deferred recording segment rotation until the first video frame arrives",
                   log::display("source_id", context.source_id));
      segment.last_defer_log_at = now;
      return {};
    }
    // A poisoned ring lock reads as 0 buffered seconds and so takes the failure branch. With
    // footage in the ring, a source that has gone quiet only gets a fresh segment, which gives it
    // another 8 s.
    const std::uint32_t buffered = ring_buffered_seconds(*context.ring).value_or(std::uint32_t{0});
    if (buffered == 0) {
      std::string text = no_frame_watchdog_text();
      record_failure(handler, text);
      return std::unexpected(std::move(text));
    }
    TORVEX_DEBUG(
        kTarget, "capture source produced no new frames; keeping existing clip buffer active",
        log::display("source_id", context.source_id), log::display("buffered_seconds", buffered));
    discard_open_segment(handler);
    // Once stop is set, no new writer is opened that would have to be closed again straight away.
    if (context.stop->load()) {
      return {};
    }
    return open_next_segment(handler);
  }

  // With no writer open, the finish call returns success at once and pushes nothing; the step then
  // only opens the next segment.
  if (std::holds_alternative<std::monostate>(segment.writer)) {
    if (auto finished = finish_session_encoder(handler); !finished) {
      return finished;
    }
    return context.stop->load() ? std::expected<void, std::string>{} : open_next_segment(handler);
  }

  // A cut leaves the writer in place, so only the name, counter and clock move on. An empty result
  // means nothing could be cut yet, and the segment stays due.
  if (!context.storage_disk()) {
    auto cut = cut_memory_segment(segment.writer);
    if (!cut) {
      return std::unexpected(std::move(cut.error().text));
    }
    if (*cut) {
      auto finalized =
          finalize_segment(handler, finished_from(std::move(**cut), segment.current_segment_path));
      if (finalized) {
        // Comes after finalize_segment, which still needs the old path and start time. On an error
        // the old values stay.
        next_segment_path(handler);
      }
      return finalized;
    }
  }

  // Marks output as ready while the encoder still owes it, so a waiter on the ring is woken before
  // a segment is pushed. The lock's scope must end here, because finishing the encoder below takes
  // the ring lock again.
  if (output_still_to_come(segment.writer)) {
    auto fields = context.ring->fields.lock();
    if (!fields) {
      return std::unexpected(std::move(fields.error()));
    }
    (*fields)->output_ready = true;
    context.ring->changed.notify_all();
  }
  if (!context.storage_disk()) {
    // The segment stays due; the next tick tries again.
    return {};
  }
  if (auto finished = finish_session_encoder(handler); !finished) {
    return finished;
  }
  return context.stop->load() ? std::expected<void, std::string>{} : open_next_segment(handler);
}

void SegmentFiles::choose_scale_path(CaptureFrameHandler& handler, const CaptureFrame& frame) {
  const auto& context = handler.context();
  records::CaptureDiagnostics facts;
  facts.source_width = frame.content_width;
  facts.source_height = frame.content_height;
  facts.texture_width = frame.texture_desc.width;
  facts.texture_height = frame.texture_desc.height;
  facts.output_width = context.output_width;
  facts.output_height = context.output_height;
  // The texture can be larger than its content: 1920x1080 content in a 1920x1088 texture counts as
  // padded. Scaling is judged by the content size, not the texture size.
  facts.wgc_padding_active =
      facts.texture_width != facts.source_width || facts.texture_height != facts.source_height;
  if (facts.source_width == facts.output_width && facts.source_height == facts.output_height) {
    facts.downscale_path = "none - source already matches output";
  } else {
    // Any difference in width or height sets this, including an output larger than the source.
    facts.downscale_active = true;
    facts.downscale_path = handler.native_nvenc_first() ? "d3d11-video-processor pre-encode scaler"
                                                        : "d3d11-video-processor encoder scaler";
  }
  facts.avoids_3d_shader_path = true;
  facts.encoder = context.encoder_label;

  // The last facts belong to the handler's segment state but are not reset by next_segment_path,
  // so a rotation alone does not log them again.
  auto& last = handler.segment().last_scale_facts;
  if (last == facts) {
    return;
  }
  TORVEX_DEBUG(
      kTarget, "recording capture scale path", log::display("source_width", facts.source_width),
      log::display("source_height", facts.source_height),
      log::display("texture_width", facts.texture_width),
      log::display("texture_height", facts.texture_height),
      log::display("output_width", facts.output_width),
      log::display("output_height", facts.output_height),
      log::display("downscale_active", facts.downscale_active),
      log::display("wgc_padding_active", facts.wgc_padding_active),
      log::display("downscale_path", facts.downscale_path), log::display("encoder", facts.encoder),
      log::display("avoids_3d_shader_path", facts.avoids_3d_shader_path));
  // The copy has to come before the move into the ring below, or later frames would be compared
  // with emptied text. It is kept even when the ring lock cannot be taken.
  last = facts;
  if (auto fields = context.ring->fields.lock()) {
    (*fields)->diagnostics = std::move(facts);
    context.ring->changed.notify_all();
  }
}

}  // namespace torvex::adapters::recording::wgc_direct
