#pragma once
// One live recording of a "wgc://" source: the encoder choice, the session
// numbers and folder, the audio sources, the capture thread, the
// housekeeping thread and the replay ring, from start to stop. Start and
// stop run on the recorder's caller thread, serialised by its start/stop
// lock; the queries are safe from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/src/adapters/recording/audio/chunk_store.h"
#include "app/src/adapters/recording/capture/delegates.h"
#include "app/src/adapters/recording/capture/handler.h"
#include "app/src/adapters/recording/capture/wgc_thread.h"
#include "app/src/adapters/recording/hardware/hardware_encoder_info.h"
#include "app/src/adapters/recording/recording_error.h"
#include "app/src/adapters/recording/wgc_direct/context.h"
#include "app/src/adapters/recording/wgc_direct/housekeeping.h"
#include "app/src/adapters/recording/wgc_direct/segment_operations.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring_state.h"
#include "app/src/records/results_recording.h"
#include "core/src/base/poison_lock.h"
#include "core/src/base/thread.h"
#include "platform/clock/clock.h"

namespace torvex::adapters::recording::wgc_direct {

inline constexpr std::string_view kFirstOutputTimeoutText =
    "timed out waiting for the recorder's first encoded output; keep the capture source visible "
    "and updating";
inline constexpr std::chrono::seconds kFirstOutputWait{8};
inline constexpr std::string_view kCaptureSlotLock = "capture thread slot";

/// The encoder a session records with.
struct EncoderDecision {
  std::string label;
  /// Nvenc or MediaFoundation.
  records::EncoderBackend backend = records::EncoderBackend::MediaFoundation;
  /// As requested; auto encodes H.264.
  records::VideoCodecPreference codec = records::VideoCodecPreference::Auto;
  bool operator==(const EncoderDecision&) const = default;
};

/// The encoder for the preference and codec from the probed runtimes, or
/// the Unsupported refusal.
std::expected<EncoderDecision, RecordingError> choose_encoder(
    records::EncoderPreference encoder, records::VideoCodecPreference codec,
    std::span<const hardware::HardwareEncoderInfo> probed);

/// The numbers a session runs with, derived from its settings.
struct SessionNumbers {
  std::uint32_t bitrate = 0;  // bit/s
  std::uint32_t frame_rate = 0;
  std::uint32_t segment_seconds = 0;
  std::uint32_t retention_seconds = 0;
  std::uint64_t ring_byte_budget = 0;
  bool operator==(const SessionNumbers&) const = default;
};
SessionNumbers derive_session_numbers(const records::RecordingSessionConfig& config);

/// "session_" and `now` as nanoseconds since 1970 in plain decimal.
std::string session_folder_name(platform::clock::SystemTime now);

/// What a started capture thread leaves behind.
struct CaptureThreadHandle {
  capture::HaltFlag halt;
  capture::SharedHandlerCell handler;
  /// A Graphics Capture thread, ended by WM_QUIT.
  std::optional<capture::WgcThreadHandle> wgc;
  /// A desktop duplication thread, ended by the halt flag.
  std::optional<base::NamedThread> duplication;
};

/// The parts a session shares with its capture and housekeeping threads.
struct SessionShared {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> rotate_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SegmentRingState> ring = std::make_shared<SegmentRingState>();
  std::shared_ptr<audio::AudioChunkStore> audio;
};

/// Everything the start reaches outside itself; production() wires the real
/// platform, tests replace single parts.
struct SessionDependencies {
  /// First-output wait and the session name.
  std::shared_ptr<platform::clock::Clock> clock;
  std::function<std::expected<void, RecordingError>(std::string_view source_id)> resolve_source;
  std::function<std::vector<hardware::HardwareEncoderInfo>()> probe_encoders;
  /// The session's chunk store (nullptr: no source) or the failure text.
  std::function<std::expected<std::shared_ptr<audio::AudioChunkStore>, std::string>(
      const records::RecordingSessionConfig& config, std::uint32_t retention_seconds,
      const std::filesystem::path& audio_dir, const std::shared_ptr<std::atomic<bool>>& stop)>
      start_audio;
  /// Resolves the target again, chooses the capture method and starts the
  /// capture thread; blocks until its start-up messages arrived.
  std::function<std::expected<CaptureThreadHandle, RecordingError>(
      const records::RecordingSessionConfig& config, CaptureHandlerContext context)>
      start_capture;
  /// Starts the detached housekeeping thread; the OS text when it cannot.
  std::function<std::expected<void, std::string>(HousekeepingInput input)> start_housekeeping;
  /// Where "segments" lives: the default clips folder.
  std::filesystem::path clips_dir;

  /// The real platform, with the engine's segment operations for the frame
  /// handler and the housekeeping thread's tick.
  static SessionDependencies production(std::shared_ptr<SegmentOperations> segments,
                                        HousekeepingTick tick);
};

/// A live session. Shared between the recorder and any clip save; the last
/// release runs the stop.
class RecordingSession {
 public:
  RecordingSession(std::filesystem::path folder, std::chrono::seconds segment_duration,
                   records::AudioTrackLayout track_layout, SessionShared shared);
  ~RecordingSession();
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::chrono::seconds segment_duration() const { return segment_duration_; }
  records::AudioTrackLayout track_layout() const { return track_layout_; }
  const SessionShared& shared() const { return shared_; }

  /// Fills the empty capture slot (the start does, once).
  void set_capture(CaptureThreadHandle handle);

 private:
  friend void stop_capture_thread(RecordingSession& session);
  void stop_capture();

  std::filesystem::path folder_;
  std::chrono::seconds segment_duration_;
  records::AudioTrackLayout track_layout_;
  SessionShared shared_;
  base::PoisonLock<std::optional<CaptureThreadHandle>> capture_slot_;
};

/// Starts a session; blocks through the start-up of the capture thread and
/// at most 8 s (on the dependencies' clock) for the first encoded output.
/// A failure leaves nothing running and no session folder.
std::expected<std::shared_ptr<RecordingSession>, RecordingError> start_recording_session(
    const records::RecordingSessionConfig& config, const SessionDependencies& dependencies);

/// Ends capture, empties the ring and deletes the session folder. Ignores
/// every failure; a second call does nothing more.
void stop_capture_thread(RecordingSession& session);

/// False once capture ended or failed, or when the ring lock is poisoned.
bool session_is_running(RecordingSession& session);
/// Whole seconds in the ring; 0 when its lock is poisoned.
std::uint32_t ring_buffered_seconds(RecordingSession& session);
/// The latest scaling facts; none before the first or when poisoned.
std::optional<records::CaptureDiagnostics> capture_diagnostics_snapshot(RecordingSession& session);

/// The capture thread's per-frame figures so far.
LiveFrameStats live_frame_stats_snapshot(RecordingSession& session);

/// The "wgc://" id names a capture target; the resolver's error unchanged.
std::expected<void, RecordingError> resolve_wgc_source(std::string_view source_id);

/// Adapter failure with the I/O error's display text.
RecordingError adapter_error_from_io(const std::error_code& error);

/// Deletes the "session_*" folders in `segments_dir` that no live session
/// owns: what a crashed process left behind.
void remove_leftover_session_folders(const std::filesystem::path& segments_dir);

}  // namespace torvex::adapters::recording::wgc_direct
