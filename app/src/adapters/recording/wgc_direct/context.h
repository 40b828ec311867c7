#pragma once
// The session context of the video path, built once by the recording engine
// at session start and passed on by move to the capture-method choice, the
// capture thread and the frame handler; nobody changes it afterwards. Its
// shared parts (locks, flags, ring state) are shared with the session.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/src/base/poison_lock.h"

namespace torvex::adapters::recording::wgc_direct {

inline constexpr std::string_view kNativeEncoderDecisionLock = "native encoder session decision";
inline constexpr std::string_view kRingBufferStateLock = "ring buffer state";

/// What the capture and encoding layers touch of the session's segment ring.
struct RingFields {
  /// The first fatal error of the capture; later ones do not replace it.
  std::optional<std::string> error;
  bool running = false;
  /// Set once the encoder produced its first output.
  bool first_output = false;
};

/// The ring state under the "ring buffer state" lock. Waiters on `changed`
/// are woken whenever the fields change.
struct RingState {
  base::PoisonLock<RingFields> fields{std::string(kRingBufferStateLock), RingFields{}};
  std::condition_variable changed;
};

struct SegmentDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

struct CaptureHandlerContext {
  std::filesystem::path segments_folder;
  /// Name of the session encoder in log fields and the failure text.
  std::string encoder_label;
  std::string source_id;
  SegmentDuration segment_duration;
  /// True once the session is locked to NVENC.
  std::shared_ptr<base::PoisonLock<bool>> native_encoder_decision;
  /// Set by the session's stop.
  std::shared_ptr<std::atomic<bool>> stop;
  /// Set by the recording engine to ask the capture thread for a tick.
  std::shared_ptr<std::atomic<bool>> tick_request;
  std::shared_ptr<RingState> ring;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t target_fps = 0;
  /// 1 exactly when the session encodes with native NVENC; also puts the
  /// capture device on the NVIDIA adapter.
  std::uint8_t native_nvenc_first = 0;
  /// 1 = disk, anything else memory.
  std::uint8_t storage_kind = 0;
  /// `VideoCodecPreference`: 0 auto, 1 H.264, 2 HEVC, 3 AV1.
  std::uint8_t codec = 0;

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
