/*
 * Works directly on the handler's SegmentFields, so handler and double share the writer, the open
 * path and the frame tallies. A segment begins in next_segment_path and ends either in finalize,
 * which files it and resets the tallies, or in discard_open_segment, which drops it. capture_tick
 * chooses between these and turns to the watchdog while no frame has arrived. finalize has to run
 * before the next path is chosen, because it reads the path of the segment being closed.
 */
#pragma once
// A stand-in for the recording engine's segment operations, for tests of
// the frame handler and of the capture threads that call it. It names
// segments "segment_%08d.<ext>" in the context's segments folder, installs
// an NVENC writer while the handler is native-NVENC-first and a Media
// Foundation writer otherwise, rotates disk segments by finish then open,
// cuts memory segments out of the running encoder, and keeps every
// finished segment in `finished`. Each call is appended to `calls`.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "app/src/adapters/recording/native_encoder/codec_info.h"
#include "app/src/adapters/recording/native_encoder/mf_stream.h"
#include "app/src/adapters/recording/wgc_direct/capture_frame_handler.h"
#include "app/src/adapters/recording/wgc_direct/segment_operations.h"
#include "app/src/adapters/recording/wgc_direct/session_encoder.h"

namespace torvex::adapters::recording::wgc_direct::testing {

struct FinishedSegment {
  std::filesystem::path path;
  SegmentCodecInfo info;
  /// The bytes of a memory segment.
  nvenc::SharedBytes memory;
  // The times the encoder reported, or the submitted ones when it reported none.
  std::vector<std::int64_t> frame_times;
};

class SegmentDouble : public SegmentOperations {
 public:
  // Operations that call each other log themselves too: a disk rotation leaves capture_tick,
  // finish_session_encoder, open_next_segment, in that order.
  std::vector<std::string> calls;
  std::vector<FinishedSegment> finished;
  /// The ring's error slot as each discard_open_segment found it.
  std::vector<std::optional<std::string>> error_at_discard;
  // choose_scale_path is counted here and adds nothing to `calls`.
  std::uint32_t scale_path_calls = 0;
  /// When set, the next open_next_segment fails with this text.
  std::optional<std::string> fail_next_open;

  std::expected<void, std::string> open_next_segment(CaptureFrameHandler& handler) override {
    calls.push_back("open_next_segment");
    if (fail_next_open) {
      // The exchange empties the slot, so one setting fails one open. Returning here leaves the
      // path and the counter as they were.
      auto text = *std::exchange(fail_next_open, std::nullopt);
      return std::unexpected(text);
    }
    std::error_code ec;
    // The error code decides, not the return value, which is false as well when the folder already
    // exists.
    std::filesystem::create_directories(handler.context().segments_folder, ec);
    if (ec) {
      return std::unexpected("I/O error: " + ec.message());
    }
    // Must come before the settings are built, since they take the path that this call stores.
    next_segment_path(handler);
    auto settings = SegmentWriterSettings::from_context(handler.context(),
                                                        handler.segment().current_segment_path);
    if (handler.native_nvenc_first()) {
      handler.segment().writer =
          NvencSegmentWriter{settings, handler.context().native_encoder_decision, {}, {}};
    } else {
      handler.segment().writer = MfSegmentWriter{settings, handler.encoder_timing(), {}, {}, false};
    }
    return {};
  }

  std::expected<void, std::string> capture_tick(CaptureFrameHandler& handler) override {
    calls.push_back("capture_tick");
    auto& segment = handler.segment();
    // An empty segment has nothing to close, so the tick only checks how long the source has been
    // silent.
    if (segment.frames_in_segment == 0) {
      return watchdog(handler);
    }
    const bool disk = handler.context().storage_disk();
    if (!disk) {
      auto cut = cut_memory_segment(segment.writer);
      if (!cut) {
        return std::unexpected(cut.error().text);
      }
      // An empty optional means the encoder had nothing to cut yet; path and tallies then stay
      // with the running segment.
      if (*cut) {
        // Filed first, as finalize reads current_segment_path; the other order would give this
        // footage the next segment's name.
        finalize(handler, std::move(**cut));
        next_segment_path(handler);
      }
      return {};
    }
    if (auto done = finish_session_encoder(handler); !done) {
      return done;
    }
    // Once stop is set the last segment is closed and no new one is opened.
    if (!handler.context().stop->load()) {
      return open_next_segment(handler);
    }
    return {};
  }

  void discard_open_segment(CaptureFrameHandler& handler) override {
    calls.push_back("discard_open_segment");
    {
      auto fields = handler.context().ring->fields.lock();
      // A lock that cannot be taken is recorded as no error. The inner block releases the guard
      // before the file is touched.
      error_at_discard.push_back(fields ? (*fields)->failure : std::nullopt);
    }
    auto& segment = handler.segment();
    // The writer goes first, so that the file is not removed while a writer still holds it.
    // segment_counter is left alone, so the dropped number is not used again.
    segment.writer = std::monostate{};
    if (!segment.current_segment_path.empty()) {
      std::error_code ec;
      std::filesystem::remove(segment.current_segment_path, ec);
    }
    segment.frames_in_segment = 0;
    segment.submitted_frame_times.clear();
  }

  void clear_replay_ring(CaptureFrameHandler& handler) override {
    calls.push_back("clear_replay_ring");
    auto fields = handler.context().ring->fields.lock();
    if (!fields) {
      return;
    }
    (*fields)->running = false;
    // A recorded failure keeps the footage and its files; `running` is turned off in both cases.
    if (!(*fields)->failure) {
      for (const auto& segment : finished) {
        std::error_code ec;
        std::filesystem::remove(segment.path, ec);
      }
      finished.clear();
    }
    handler.context().ring->changed.notify_all();
  }

  std::expected<void, std::string> finish_session_encoder(CaptureFrameHandler& handler) override {
    calls.push_back("finish_session_encoder");
    auto& segment = handler.segment();
    // With no writer there is nothing to finish, so finishing after a discard succeeds and files
    // nothing.
    if (std::holds_alternative<std::monostate>(segment.writer)) {
      return {};
    }
    auto ended = finish_session_encoder_state(segment.writer);
    if (!ended) {
      return std::unexpected(ended.error().text);
    }
    finalize(handler, std::move(*ended));
    return {};
  }

  void choose_scale_path(CaptureFrameHandler&, const CaptureFrame&) override { ++scale_path_calls; }

 private:
  // The watchdog text spells out 8 seconds itself, so the two have to change together.
  static constexpr std::chrono::seconds kWatchdog{8};

  void next_segment_path(CaptureFrameHandler& handler) {
    auto& segment = handler.segment();
    const auto& context = handler.context();
    std::string extension =
        handler.native_nvenc_first()
            ? native_encoder::nvenc_segment_codec_info(context.codec_index()).file_extension
            : native_encoder::mf_segment_codec_info(context.requested_codec).file_extension;
    segment.current_segment_path =
        context.segments_folder /
        fmt::format("segment_{:08d}.{}", segment.segment_counter, extension);
    ++segment.segment_counter;
    // The watchdog measures silence from this moment, so choosing a path also restarts its wait.
    segment.segment_started_at = handler.clock().now_steady();
    segment.last_defer_log_at.reset();
  }

  void finalize(CaptureFrameHandler& handler, EncodedSegment encoded) {
    auto& segment = handler.segment();
    // Without counted frames the encoded result is dropped.
    if (segment.frames_in_segment == 0) {
      return;
    }
    FinishedSegment out;
    out.path = segment.current_segment_path;
    out.info = std::move(encoded.info);
    out.memory = std::move(encoded.memory);
    // Emitted times are taken as they are, with no comparison against the submitted ones.
    out.frame_times = encoded.emitted_frame_times ? std::move(*encoded.emitted_frame_times)
                                                  : segment.submitted_frame_times;
    segment.submitted_frame_times.clear();
    segment.frames_in_segment = 0;
    finished.push_back(std::move(out));
  }

  std::expected<void, std::string> watchdog(CaptureFrameHandler& handler) {
    auto& segment = handler.segment();
    // The comparison is strict: a segment aged exactly 8 seconds already counts as stalled.
    if (handler.clock().now_steady() - segment.segment_started_at < kWatchdog) {
      return {};
    }
    // Earlier footage makes the silence survivable: the open segment is replaced and no failure is
    // recorded. Without any footage the session ends below.
    if (!finished.empty()) {
      discard_open_segment(handler);
      return handler.context().stop->load() ? std::expected<void, std::string>{}
                                            : open_next_segment(handler);
    }
    std::string text =
        "Capture source produced no video frames for 8 seconds. Make sure the game/window is "
        "visible and updating, or switch to a monitor capture source.";
    if (auto fields = handler.context().ring->fields.lock()) {
      (*fields)->running = false;
      (*fields)->failure = text;
      handler.context().ring->changed.notify_all();
    }
    // Stored after the failure text, so that a thread which sees stop can already find the reason
    // in the ring.
    handler.context().stop->store(true);
    return std::unexpected(text);
  }
};

}  // namespace torvex::adapters::recording::wgc_direct::testing
