#pragma once
// The clip save from a live session's replay ring: freshness check, forced
// rotation, selection (the window ending at the hotkey press, or now), the
// wait for a first segment, save-time audio, the clip files and their check,
// then the timing and memory logs. Runs on the caller's thread; holds the
// "ring buffer state" lock only to select, and never deletes what it wrote.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/audio/aac_packet.h"
#include "app/src/adapters/recording/audio/chunk_store.h"
#include "app/src/adapters/recording/clip_selection.h"
#include "app/src/adapters/recording/recording_adapter.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring_state.h"
#include "app/src/records/audio_config.h"
#include "app/src/records/results_clips.h"
#include "platform/clock/clock.h"

namespace torvex::adapters::recording::wgc_direct {

inline constexpr std::string_view kStaleBufferText =
    "No fresh video frames reached the clip buffer, so Torvexd refused to save the previous clip "
    "again. Make sure the captured game/window is still visible and updating, then try again.";
inline constexpr std::string_view kPressEvictedText =
    "The moment you pressed the clip hotkey is no longer in the replay buffer, so Torvexd did not "
    "save a different moment instead.";
inline constexpr std::string_view kFirstSegmentText =
    "Torvexd is still preparing the first encoded buffer segment. Keep the captured source "
    "visible for a moment, then clip again.";

/// Process memory figures; every one 0 when unreadable.
struct ProcessMemory {
  std::uint64_t private_bytes = 0;
  std::uint64_t working_set_bytes = 0;
  std::uint64_t peak_private_bytes = 0;
};

/// This process's memory counters (private usage, working set, peak
/// private usage); none when they cannot be read.
std::optional<ProcessMemory> read_process_memory();

/// The clip's save-time audio.
struct SavedClipAudio {
  std::vector<audio::AacPacket> mixed;
  std::vector<EncodedAudioTrack> tracks;
  std::vector<std::string> labels;
};

/// Produces the save-time audio of a selection; none leaves the clip without it.
using ClipAudioMixer =
    std::function<std::optional<SavedClipAudio>(audio::AudioChunkStore&, const ClipSelection&)>;

/// The save-time mixer the product uses.
ClipAudioMixer default_clip_audio_mixer();

/// What a save uses of its session and of the machine.
struct ClipSaveParts {
  std::shared_ptr<SegmentRingState> ring;
  /// Raised to ask the capture side to close the open segment now.
  std::shared_ptr<std::atomic<bool>> rotate_requested;
  /// The session's audio sources; null without any.
  std::shared_ptr<audio::AudioChunkStore> audio;
  /// Seconds of one segment, 1 to 10.
  std::uint32_t segment_seconds = 1;
  records::AudioTrackLayout track_layout = records::AudioTrackLayout::Mixed;
  /// The capture source every segment comes from.
  std::string source_id;

  /// Monotonic time, waits and the wall clock of `captured_at`.
  std::shared_ptr<platform::clock::Clock> clock;
  /// The recorder clock in 100-ns ticks (hotkey press times use it).
  std::function<std::optional<std::int64_t>()> recorder_now;
  std::function<std::optional<ProcessMemory>()> memory;
  ClipAudioMixer mix_audio;
  /// The clips folder to write into.
  std::function<std::filesystem::path()> clips_dir;
  /// Where the clip goes when `clips_dir` cannot take it (the default clips
  /// folder); none: such a failure fails the save.
  std::function<std::filesystem::path()> fallback_clips_dir;
  /// Test hook: runs after the ring lock is released, before the audio.
  std::function<void()> after_selection;

  /// The production clocks, memory reader, mixer and clips folder.
  static ClipSaveParts with_defaults();
};

/// Saves the clip the request asks for (its title already filled in).
/// Every failure is an adapter failure with the text the user is shown.
RecordingResult<records::SavedClip> save_clip_from_ring(const ClipSaveParts& parts,
                                                        const ClipSaveRequest& request);

/// `wall_now` moved back by how long ago the press was on the recorder
/// clock; a press later than `recorder_now` counts as now.
json::TimeTuple clip_captured_at(platform::clock::SystemTime wall_now,
                                 std::optional<std::int64_t> recorder_now,
                                 std::optional<std::int64_t> end_at_100ns);

}  // namespace torvex::adapters::recording::wgc_direct
