/*
 * Turns the replay ring's current content into one saved clip, on the caller's thread. A save
 * first picks its segments under the ring lock and links the disk files it chose, then gives the
 * lock back for the slow work: mixing audio, writing the clip, probing the files and filling in
 * the result. The links must last until the writing is over, so their owner lives as long as the
 * save itself. If the chosen folder refuses the clip, the same selection is written again under
 * the same id in the fallback folder.
 */
#include "app/src/adapters/recording/wgc_direct/clip_save.h"

#include "app/src/adapters/recording/audio/save_audio.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>
#include <utility>

#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/adapters/recording/wgc_direct/clip_files.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring.h"
#include "core/src/base/recorder_clock.h"
#include "core/src/base/saturating.h"
#include "core/src/base/uuid.h"
#include "core/src/log/log.h"
#include "platform/fs/fs.h"
#include "platform/psapi/psapi.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::clock::SteadyTime;

constexpr std::string_view kClipSaveTarget = "torvex_desktop_lib::adapters::recording::wgc_direct";
// With 2 s segments, the newest segment counts as stale once it is more than 2.75 s old.
constexpr auto kFreshnessGrace = 750ms;
// Running out of this time is not an error: the save goes on with what the ring holds by then.
constexpr auto kRotationWait = 500ms;
// Bounds a single wait, so the loop looks at the state again even when no notification comes.
constexpr auto kRotationSlice = 100ms;
// Comes on top of one segment length: with 2 s segments, the first one gets up to 5 s to appear.
constexpr auto kFirstSegmentGrace = 3s;
constexpr auto kFirstSegmentSlice = 250ms;

std::unexpected<RecordingError> failure(std::string_view text) {
  return std::unexpected(RecordingError::adapter(std::string(text)));
}

// Fractions are dropped, so 1.9 ms gives 1. Negative spans become 0, since the cast to unsigned
// would turn them into huge numbers.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 0));
}

std::uint64_t mib(std::uint64_t bytes) { return bytes >> 20; }

// Disk segments selected for this save, held by hard links in a private
// folder beside them: pushes that arrive while the clip is written evict
// and delete the ring's names, not these. The folder goes when the save ends.
class PinnedSegmentFiles {
 public:
  PinnedSegmentFiles() = default;
  // Two owners of one folder would be wrong: the first to be destroyed would delete links the
  // other still reads.
  PinnedSegmentFiles(const PinnedSegmentFiles&) = delete;
  PinnedSegmentFiles& operator=(const PinnedSegmentFiles&) = delete;
  ~PinnedSegmentFiles() {
    if (folder_.empty()) return;
    // The overload with an error code keeps filesystem errors from being thrown out of a
    // destructor.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  /// Points every disk segment of `selection` at its link; a segment that
  /// cannot be linked keeps its own path. Runs under the ring lock.
  void pin(ClipSelection& selection) {
    for (RingSegment& segment : selection.segments) {
      // Only a segment that lives in a file can lose it to eviction.
      if (segment.memory || segment.path.empty()) continue;
      std::error_code ec;
      if (folder_.empty()) {
        // Hard links cannot cross volumes, so the folder is made next to the first disk segment.
        // The new id in its name keeps parallel saves apart.
        fs::path folder = segment.path.parent_path() / ("clip_save_" + base::uuid_v7().to_string());
        fs::create_directory(folder, ec);
        if (ec) {
          warn(segment.path, ec);
          // Without a folder no link can be made for the others either, so the pass ends here and
          // they keep the ring's paths.
          return;
        }
        // Set only after creation worked, so that the destructor has nothing to remove otherwise.
        folder_ = std::move(folder);
      }
      fs::path link = folder_ / segment.path.filename();
      // A link is just a second name for the same data: no video is copied while the lock is held,
      // and the data stays when the ring deletes its own name.
      fs::create_hard_link(segment.path, link, ec);
      if (ec) {
        warn(segment.path, ec);
        continue;
      }
      segment.path = std::move(link);
    }
  }

 private:
  static void warn(const fs::path& path, const std::error_code& ec) {
    TORVEX_WARN(kClipSaveTarget, "could not hold selected segment file for the clip save",
                log::debug("path", path.string()), log::display("error", ec.message()));
  }

  fs::path folder_;
};

// What leaves the ring lock: the selection, with disk paths already moved to their links where
// linking worked, and the time spent on the rotation, for the timing log.
struct RingPick {
  ClipSelection selection;
  std::uint64_t force_rotate_ms = 0;
};

// Steps under the ring lock: failure, freshness, forced rotation, selection
// and the wait for a first segment, then the pin of the selected files.
RecordingResult<RingPick> pick_from_ring(const ClipSaveParts& parts, const ClipSaveRequest& request,
                                         std::uint32_t seconds, PinnedSegmentFiles& pinned) {
  platform::clock::Clock& clock = *parts.clock;
  SegmentRingState& state = *parts.ring;
  const auto segment_length = std::chrono::seconds(parts.segment_seconds);
  const std::optional<std::int64_t> end_at = request.end_at_100ns;

  auto locked = state.fields.lock();
  if (!locked) return failure(locked.error());
  auto& guard = *locked;
  // Waits on `changed` in one slice; false when the lock came back poisoned.
  auto wait_slice = [&](SteadyTime deadline, std::chrono::milliseconds slice,
                        const std::function<bool()>& done) {
    const SteadyTime now = clock.now_steady();
    // The wait is handed the lock itself, so the capture side can push a segment in the meantime.
    // Cutting the deadline to `now + slice` makes the caller's loop run again at least that often.
    clock.wait_until(guard.unique_lock(), state.changed, std::min(deadline, now + slice), done);
    return !state.fields.is_poisoned();
  };

  if (guard->failure) return failure(*guard->failure);

  // Without a finished segment there is no age to judge. That case is left to the wait for a first
  // segment further down.
  if (guard->last_segment_at) {
    const auto stale_for = clock.now_steady() - *guard->last_segment_at;
    if (stale_for > segment_length + kFreshnessGrace) {
      // Old content is refused only when the session has stopped, as nothing newer can follow. A
      // running session may still save the latest it has.
      if (!guard->running) return failure(kStaleBufferText);
      TORVEX_DEBUG(
          kClipSaveTarget,
          "saving latest available clip while capture source has not produced a fresh segment",
          log::display("buffered_seconds", guard->ring.total_seconds()),
          log::display("stale_for_ms", whole_ms(stale_for)));
    }
  }

  const SteadyTime rotation_started = clock.now_steady();
  const auto newest_end = guard->ring.newest_end_time();
  // When the ring already reaches the press, closing the open segment would only add video from
  // after the window. A request without an end time is never covered, so it asks for a rotation.
  const bool covered = end_at && newest_end && *newest_end >= *end_at;
  if (!covered) {
    parts.rotate_requested->exchange(true);
    // Read while the lock is still held, so a push made in answer to the flag cannot slip in
    // unseen. A changed time is how the loop recognises a new segment.
    const auto remembered = guard->last_segment_at;
    const SteadyTime deadline = clock.now_steady() + kRotationWait;
    while (guard->running) {
      if (guard->failure) return failure(*guard->failure);
      // A new segment, the deadline or a stopped session simply ends the wait. Only a recorded
      // failure or a poisoned lock fails the save here.
      if (guard->last_segment_at != remembered) break;
      if (clock.now_steady() >= deadline) break;
      const bool alive = wait_slice(deadline, kRotationSlice, [&] {
        return guard->failure.has_value() || !guard->running ||
               guard->last_segment_at != remembered;
      });
      if (!alive) return failure(base::poisoned_text(kRingBufferStateLock));
    }
  }
  const std::uint64_t force_rotate_ms = whole_ms(clock.now_steady() - rotation_started);

  auto select = [&] {
    // A range can be cut only when the segments carry frame times. With an untimed one among them,
    // the newest seconds are taken instead.
    if (end_at && guard->ring.all_timed()) return guard->ring.select_range(seconds, *end_at);
    return guard->ring.select_newest(seconds);
  };
  std::optional<ClipSelection> selection = select();
  if (end_at) {
    if (guard->ring.all_timed() && !selection) {
      TORVEX_WARN(kClipSaveTarget,
                  "queued clip window was evicted from the replay buffer before it could be saved",
                  log::display("end_at_100ns", *end_at));
      // Falling back to the newest seconds would save a different moment from the one the user
      // pressed for.
      return failure(kPressEvictedText);
    }
    if (!guard->ring.empty() && !guard->ring.all_timed()) {
      TORVEX_WARN(kClipSaveTarget,
                  "this capture path has no frame timestamps; queued clip ends at save time, not "
                  "at the hotkey press");
    }
  }
  if (!selection) {
    parts.rotate_requested->exchange(true);
    const SteadyTime deadline = clock.now_steady() + segment_length + kFirstSegmentGrace;
    while (true) {
      if (guard->failure) return failure(*guard->failure);
      // Selecting comes before the deadline check, so a segment that arrived during the last slice
      // is still used.
      selection = select();
      if (selection) break;
      if (!guard->running || clock.now_steady() >= deadline) return failure(kFirstSegmentText);
      // Read again each round. Against an older value, the condition would already be true and the
      // next wait would return at once without waiting.
      const auto seen = guard->last_segment_at;
      const bool alive = wait_slice(deadline, kFirstSegmentSlice, [&] {
        return guard->failure.has_value() || !guard->running || guard->last_segment_at != seen;
      });
      if (!alive) return failure(base::poisoned_text(kRingBufferStateLock));
    }
  }
  // The clip never claims more than was asked or selected: 30 s requested with 12 s selected gives
  // 12, and 32 s selected gives 30.
  selection->output_seconds = std::min(seconds, selection->output_seconds);
  // Under the lock: no push can delete a selected file before it is linked.
  pinned.pin(*selection);
  return RingPick{std::move(*selection), force_rotate_ms};
}

// (ring bytes, audio PCM bytes, audio chunks) for the memory report.
struct SessionTotals {
  std::uint64_t ring_bytes = 0;
  std::uint64_t audio_pcm_bytes = 0;
  std::uint64_t audio_chunks = 0;
};

// A ring lock that cannot be taken counts as 0 bytes, because a report must not fail a clip that
// is already written.
SessionTotals session_audio_totals(SegmentRingState& ring,
                                   const std::shared_ptr<audio::AudioChunkStore>& audio) {
  SessionTotals totals;
  totals.ring_bytes =
      ring.fields.with([](SegmentRingFields& f) { return f.ring.total_bytes(); }).value_or(0);
  if (audio) {
    const auto [chunks, bytes] = audio::buffered_audio_totals(*audio);
    totals.audio_chunks = chunks;
    totals.audio_pcm_bytes = bytes;
  }
  return totals;
}

// `before` was read at the start of the save and `after` is read here, once the clip is on disk.
// The ring and audio totals also describe this moment, not the time of selection. Without a reader
// or readable counters, the process figures are logged as 0.
void log_clip_save_memory(const ClipSaveParts& parts, const ProcessMemory& before) {
  const ProcessMemory after =
      parts.memory ? parts.memory().value_or(ProcessMemory{}) : ProcessMemory{};
  const SessionTotals totals = session_audio_totals(*parts.ring, parts.audio);
  TORVEX_INFO(kClipSaveTarget, "clip save memory",
              log::display("private_before_mib", mib(before.private_bytes)),
              log::display("private_after_mib", mib(after.private_bytes)),
              log::display("working_set_before_mib", mib(before.working_set_bytes)),
              log::display("working_set_after_mib", mib(after.working_set_bytes)),
              log::display("peak_private_mib", mib(after.peak_private_bytes)),
              log::display("video_ring_mib", mib(totals.ring_bytes)),
              log::display("audio_pcm_mib", mib(totals.audio_pcm_bytes)),
              log::display("audio_chunks", totals.audio_chunks));
}

// Makes the clips folder and writes the clip into it.
RecordingResult<ClipArtifact> write_into(const ClipBundleInput& input,
                                         const ClipSelection& selection) {
  // A folder that cannot be made gives the same kind of error as a failed write, so the caller
  // tries its fallback in both cases.
  if (auto made = platform::fs::create_folders(input.clips_dir); !made) {
    return failure(io_error_text(made.error().code));
  }
  return write_clip_bundle(input, selection);
}

}  // namespace

std::optional<ProcessMemory> read_process_memory() {
  auto counters = platform::psapi::get_process_memory_info();
  if (!counters) return std::nullopt;
  // Windows reports the peak of committed private memory under the name pagefile usage, whether or
  // not anything was paged out.
  return ProcessMemory{counters->private_usage, counters->working_set_size,
                       counters->peak_pagefile_usage};
}

ClipAudioMixer default_clip_audio_mixer() {
  return [](audio::AudioChunkStore& store,
            const ClipSelection& selection) -> std::optional<SavedClipAudio> {
    auto mixed = audio::mix_clip_audio(store, selection);
    if (!mixed) return std::nullopt;
    return SavedClipAudio{std::move(mixed->mixed), std::move(mixed->tracks),
                          std::move(mixed->labels)};
  };
}

// Fills in only what comes from the machine. The ring, the rotation flag, the audio store, the
// segment length and the source id belong to a session and are set by the caller; the save uses
// the first two without a null check.
ClipSaveParts ClipSaveParts::with_defaults() {
  ClipSaveParts parts;
  parts.clock = platform::clock::default_clock();
  parts.recorder_now = [] { return base::qpc_now_100ns(); };
  parts.memory = [] { return read_process_memory(); };
  parts.mix_audio = default_clip_audio_mixer();
  parts.clips_dir = [] { return active_clips_dir(); };
  parts.fallback_clips_dir = [] { return default_clips_dir(); };
  return parts;
}

json::TimeTuple clip_captured_at(platform::clock::SystemTime wall_now,
                                 std::optional<std::int64_t> recorder_now,
                                 std::optional<std::int64_t> end_at_100ns) {
  std::int64_t unix_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now.time_since_epoch()).count();
  if (recorder_now && end_at_100ns) {
    // Ticks are 100 ns, hence the factor below: a press 50,000,000 ticks ago moves the wall time
    // back by 5,000,000,000 ns, which is 5 s. Saturating arithmetic keeps extreme clock values
    // from overflowing.
    const std::int64_t ago = std::max<std::int64_t>(base::sat_sub(*recorder_now, *end_at_100ns), 0);
    unix_ns = base::sat_sub(unix_ns, base::sat_mul(ago, std::int64_t{100}));
  }
  return json::TimeTuple::from_unix_nanos(unix_ns);
}

RecordingResult<records::SavedClip> save_clip_from_ring(const ClipSaveParts& parts,
                                                        const ClipSaveRequest& request) {
  platform::clock::Clock& clock = *parts.clock;
  // Taken before any waiting or writing, so the time those steps need does not shift the clip's
  // date.
  const json::TimeTuple captured_at =
      clip_captured_at(clock.now_system(), parts.recorder_now ? parts.recorder_now() : std::nullopt,
                       request.end_at_100ns);
  const SteadyTime save_started = clock.now_steady();
  const ProcessMemory before =
      parts.memory ? parts.memory().value_or(ProcessMemory{}) : ProcessMemory{};
  // A request for 0 seconds is treated as 1.
  const std::uint32_t seconds = std::max(request.clip_seconds, 1u);

  // Declared here so that the links outlast the mixing and both write attempts; they go when this
  // function returns, on failure too.
  PinnedSegmentFiles pinned;
  auto pick = pick_from_ring(parts, request, seconds, pinned);
  if (!pick) return std::unexpected(pick.error());
  ClipSelection& selection = pick->selection;
  if (parts.after_selection) parts.after_selection();

  const SteadyTime mix_started = clock.now_steady();
  std::vector<std::string> labels;
  // The separate layout skips the save-time mix. If the mixer returns none, the selection keeps
  // whatever audio it came with.
  if (parts.track_layout != records::AudioTrackLayout::Separate && parts.audio && parts.mix_audio) {
    if (auto mixed = parts.mix_audio(*parts.audio, selection)) {
      selection.mixed_audio = std::move(mixed->mixed);
      selection.audio_tracks = std::move(mixed->tracks);
      labels = std::move(mixed->labels);
    }
  }
  const std::uint64_t mix_audio_ms = whole_ms(clock.now_steady() - mix_started);

  const fs::path clips_dir = parts.clips_dir ? parts.clips_dir() : active_clips_dir();
  // Made once, so the clip has the same id whichever folder ends up holding it.
  const std::string clip_id = base::uuid_v7().to_string();

  const SteadyTime persist_started = clock.now_steady();
  ClipBundleInput input{clips_dir, clip_id, request.title.value_or(std::string()), parts.source_id,
                        parts.segment_seconds};
  auto artifact = write_into(input, selection);
  bool in_fallback = false;
  if (!artifact && parts.fallback_clips_dir) {
    // A storage folder that cannot take the clip (gone, read-only, full)
    // must not cost the moment: the default folder keeps it.
    if (fs::path fallback = parts.fallback_clips_dir(); fallback != clips_dir) {
      TORVEX_WARN(kClipSaveTarget, "clip save destination failed; saving into the default folder",
                  log::display("path", clips_dir.string()),
                  log::display("error", artifact.error().display()));
      // Only the folder changes for the second attempt.
      input.clips_dir = std::move(fallback);
      auto kept = write_into(input, selection);
      if (kept) {
        artifact = std::move(kept);
        in_fallback = true;
      } else {
        // `artifact` still holds the first error, so the user is told why the chosen folder
        // failed, not the fallback.
        TORVEX_WARN(kClipSaveTarget, "clip save into the default folder failed too",
                    log::display("error", kept.error().display()));
      }
    }
  }
  if (!artifact) return std::unexpected(artifact.error());
  // The probe covers each video file of the clip. Files that are not MP4 give success with an
  // empty summary, and the values below then come from the selection.
  auto summary = validate_persisted_clip(artifact->segment_paths);
  if (!summary) {
    // Not a clip the library can list: nothing may stay under its name.
    discard_clip_artifact(*artifact);
    return std::unexpected(summary.error());
  }
  const std::uint64_t persist_ms = whole_ms(clock.now_steady() - persist_started);

  const double clip_length =
      *summary ? (*summary)->duration_seconds : static_cast<double>(selection.output_seconds);
  TORVEX_INFO(kClipSaveTarget, "clip save timing breakdown",
              log::display("requested_seconds", seconds), log::display("clip_seconds", clip_length),
              log::display("segments", selection.segments.size()),
              log::display("force_rotate_ms", pick->force_rotate_ms),
              log::display("mix_audio_ms", mix_audio_ms), log::display("persist_ms", persist_ms),
              log::display("total_ms", whole_ms(clock.now_steady() - save_started)));
  log_clip_save_memory(parts, before);

  // Stands for the whole clip where no probed value exists: size and frame rate come from it then,
  // and the codec label in either case.
  const RingSegment& newest = last_segment(selection);
  records::SavedClip clip;
  clip.id = clip_id;
  clip.title = input.title;
  clip.local_path = artifact->local_path;
  clip.artifact_kind = artifact->kind;
  clip.segment_paths = artifact->segment_paths;
  // The record holds whole seconds: a probed 12.6 s is stored as 13, and 0.2 s as 1.
  clip.duration_seconds =
      *summary ? rounded_at_least_one((*summary)->duration_seconds) : selection.output_seconds;
  clip.size_bytes = artifact->size_bytes;
  clip.captured_at = captured_at;
  clip.source_id = parts.source_id;
  clip.source_name = request.source_label.value_or(parts.source_id);
  clip.resolution = *summary ? records::VideoSize{(*summary)->width, (*summary)->height}
                             : records::VideoSize{newest.width, newest.height};
  clip.fps = *summary ? (*summary)->fps : newest.fps;
  clip.codec = newest.codec.encoder_label;
  clip.container = artifact->container;
  // Labels from the mixer win. Without them, the names are taken from the tracks in the selection,
  // in their order.
  if (labels.empty()) {
    for (const auto& track : selection.audio_tracks) labels.push_back(track.track_label);
  }
  clip.audio_track_labels = std::move(labels);
  clip.in_fallback_folder = in_fallback;
  return clip;
}

}  // namespace torvex::adapters::recording::wgc_direct
