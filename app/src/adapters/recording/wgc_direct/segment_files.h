#pragma once
// The recording engine's segment operations: segment files named
// "segment_%08u.<ext>" in the session folder, one writer per segment,
// rotation by the segment clock or a request, the check of every closed
// segment against the frames submitted to it, its push into the session's
// ring, the no-frame watchdog, and the capture's scaling facts. Every call
// runs on the thread that holds the handler's lock; the ring lock is taken
// inside it for one step at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/audio/aac_packet.h"
#include "app/src/adapters/recording/ring_segment.h"
#include "app/src/adapters/recording/segment_codec_info.h"
#include "app/src/adapters/recording/wgc_direct/capture_frame_handler.h"
#include "app/src/adapters/recording/wgc_direct/segment_operations.h"

namespace torvex::adapters::recording::wgc_direct {

/// A segment without frames is closed neither by time nor by request until
/// this long; then it is restarted or the session fails.
inline constexpr std::chrono::seconds kNoFrameWatchdog{8};
/// The deferral message is logged at most once per this interval.
inline constexpr std::chrono::seconds kDeferLogInterval{2};

/// What a segment writer hands over when it closes a segment.
struct FinishedSegment {
  std::filesystem::path path;
  std::vector<audio::AacPacket> audio_chunks;
  std::vector<SegmentAudioGroup> audio_groups;
  SegmentCodecInfo codec;
  /// Capture times of the emitted frames in output order, when tracked.
  std::optional<std::vector<std::int64_t>> emitted_frame_times;
  /// The encoded bytes when the writer kept them in memory.
  std::shared_ptr<const std::vector<std::uint8_t>> memory;
};

/// One source's entry in an NVENC writer's audio window.
struct AudioWindowEntry {
  std::string track_label;
  std::vector<audio::AacPacket> packets;
};

/// The entry as the segment's audio group, taking its packets (the entry
/// keeps an empty list); nothing when no packets were collected.
std::optional<SegmentAudioGroup> ring_window_entry(std::string_view source_id,
                                                   AudioWindowEntry& entry);

/// Names the next segment, counts it and restarts the segment clock.
void next_segment_path(CaptureFrameHandler& handler);

/// Checks a closed segment and pushes it into the ring; an empty one is
/// skipped (success). A frame-time mismatch and a poisoned ring lock are
/// errors, and nothing is pushed.
std::expected<void, std::string> finalize_segment(CaptureFrameHandler& handler,
                                                  FinishedSegment finished);

/// "Capture source produced no video frames for 8 seconds. ...".
std::string no_frame_watchdog_text();

class SegmentFiles final : public SegmentOperations {
 public:
  std::expected<void, std::string> open_next_segment(CaptureFrameHandler& handler) override;
  /// Called only when the open segment is due.
  std::expected<void, std::string> capture_tick(CaptureFrameHandler& handler) override;
  void discard_open_segment(CaptureFrameHandler& handler) override;
  void clear_replay_ring(CaptureFrameHandler& handler) override;
  std::expected<void, std::string> finish_session_encoder(CaptureFrameHandler& handler) override;
  /// Logs and records the facts only when they differ from the last ones.
  void choose_scale_path(CaptureFrameHandler& handler, const CaptureFrame& frame) override;
};

}  // namespace torvex::adapters::recording::wgc_direct
