#pragma once
// The session context of the video path, built once by the recording engine
// at session start and passed on by move to the capture-method choice, the
// capture thread and the frame handler; nobody changes it afterwards. Its
// shared parts (locks, flags, ring state) are shared with the session.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/src/adapters/recording/wgc_direct/segment_ring_state.h"
#include "app/src/records/audio_config.h"
#include "app/src/records/enums.h"
#include "core/src/base/poison_lock.h"

namespace torvex::adapters::recording::audio {
class AudioChunkStore;
}

namespace torvex::adapters::recording::wgc_direct {

inline constexpr std::string_view kNativeEncoderDecisionLock = "native encoder session decision";

struct CaptureHandlerContext {
  /// The session folder the segment files go into.
  std::filesystem::path segments_folder;
  /// Name of the session encoder in log fields and the failure text.
  std::string encoder_label;
  std::string source_id;
  /// True once the session is locked to NVENC.
  std::shared_ptr<base::PoisonLock<bool>> native_encoder_decision;
  /// Set by the session's stop.
  std::shared_ptr<std::atomic<bool>> stop;
  /// Raised by the clip save and the stop to close the open segment early;
  /// consumed by the frame handler.
  std::shared_ptr<std::atomic<bool>> rotate_requested;
  std::shared_ptr<SegmentRingState> ring;
  /// The session's audio sources; null when they failed to start.
  std::shared_ptr<audio::AudioChunkStore> audio_sources;
  std::uint64_t ring_byte_budget = 0;
  /// The ring's target length: segment seconds plus the larger of the
  /// buffer and segment seconds.
  std::uint32_t retention_seconds = 0;
  /// Length of one segment, 1 to 10.
  std::uint32_t segment_seconds = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t target_fps = 0;
  /// NVENC or MediaFoundation. NVENC also puts the capture device on the
  /// NVIDIA adapter.
  records::EncoderBackend backend = records::EncoderBackend::MediaFoundation;
  records::RecordingStorageMode storage_mode = records::RecordingStorageMode::Ram;
  records::AudioTrackLayout track_layout = records::AudioTrackLayout::Mixed;
  records::CaptureMethod capture_method = records::CaptureMethod::Auto;
  /// Auto encodes H.264.
  records::VideoCodecPreference requested_codec = records::VideoCodecPreference::Auto;

  /// 1 exactly when the session encodes with native NVENC.
  std::uint8_t native_nvenc_first() const {
    return backend == records::EncoderBackend::Nvenc ? 1 : 0;
  }
  bool storage_disk() const { return storage_mode == records::RecordingStorageMode::Disk; }
  /// The codec as the codec-info lookups take it: 0 auto, 1 H.264, 2 HEVC,
  /// 3 AV1.
  std::uint8_t codec_index() const { return static_cast<std::uint8_t>(requested_codec); }

  /// A context with fresh shared parts (locks, flags, ring state).
  static CaptureHandlerContext with_fresh_shared_state();

  CaptureHandlerContext() = default;
  CaptureHandlerContext(CaptureHandlerContext&&) = default;
  CaptureHandlerContext& operator=(CaptureHandlerContext&&) = default;
  // Moved, never copied: one holder at a time.
  CaptureHandlerContext(const CaptureHandlerContext&) = delete;
  CaptureHandlerContext& operator=(const CaptureHandlerContext&) = delete;
};

}  // namespace torvex::adapters::recording::wgc_direct
