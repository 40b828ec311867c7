#pragma once
// One encoded segment of the replay buffer: an Annex-B (or MP4) stream with
// one capture time per frame and the audio encoded during its window.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/src/adapters/recording/audio/aac_packet.h"
#include "app/src/adapters/recording/segment_codec_info.h"

namespace torvex::adapters::recording {

/// The encoded audio of one source during a segment's window.
struct SegmentAudioGroup {
  std::string source_id;
  std::string track_label;
  std::vector<audio::AacPacket> chunks;
};

struct RingSegment {
  std::filesystem::path path;
  /// The complete stream when the segment is held in memory; null when it
  /// exists only as its file.
  std::shared_ptr<const std::vector<std::uint8_t>> memory;
  /// Capture time of every encoded frame (100-ns recorder clock), encode order.
  std::vector<std::int64_t> frame_timestamps;
  SegmentCodecInfo codec;
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// Set on every segment the recorder finalises; the clip writers signal SDR
  /// colour only when every selected segment carries it.
  bool finalized = false;
  /// The segment's own mixed audio.
  std::vector<audio::AacPacket> audio_chunks;
  /// The segment's per-source audio.
  std::vector<SegmentAudioGroup> audio_groups;
};

}  // namespace torvex::adapters::recording
