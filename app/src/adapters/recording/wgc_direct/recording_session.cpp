/*
 * Starts a recording session, answers questions about it while it runs and tears it down. The
 * start settles everything that can be refused cheaply first (source, encoder, numbers), then
 * creates the folder, audio, capture and housekeeping, and returns only after the first segment is
 * out. The threads and the session meet in `SessionShared`: the stop and rotate flags, the audio
 * sources and the segment ring with its lock and condition variable. Once the session object
 * exists, an early return destroys it, and its destructor runs the same `stop_capture` as a normal
 * stop.
 */
#include "app/src/adapters/recording/wgc_direct/recording_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "app/src/adapters/recording/audio/audio_sources.h"
#include "app/src/adapters/recording/capture/options.h"
#include "app/src/adapters/recording/capture/session_handler.h"
#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/adapters/recording/hardware/probe.h"
#include "app/src/adapters/recording/wgc_direct/capture_method.h"
#include "app/src/adapters/recording/wgc_direct/resolve_monitor_target.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace fs = std::filesystem;
using records::EncoderBackend;
using records::EncoderPreference;
using records::VideoCodecPreference;

constexpr std::string_view kRecordingSessionTarget =
    "torvex_desktop_lib::adapters::recording::wgc_direct";

// An empty codec list counts as support for every codec, so an entry that reports no codecs is not
// ruled out.
bool supports(const hardware::HardwareEncoderInfo& entry, VideoCodecPreference codec) {
  return entry.supported_codecs.empty() ||
         std::ranges::find(entry.supported_codecs, codec) != entry.supported_codecs.end();
}

// The result points into `probed` and is valid only as long as that storage; null means no
// available entry.
const hardware::HardwareEncoderInfo* find_available(
    std::span<const hardware::HardwareEncoderInfo> probed, EncoderBackend runtime) {
  auto found = std::ranges::find_if(
      probed, [&](const auto& entry) { return entry.runtime == runtime && entry.available; });
  return found == probed.end() ? nullptr : &*found;
}

std::string_view nvenc_codec_name(VideoCodecPreference codec) {
  return codec == VideoCodecPreference::Hevc ? "HEVC/H.265" : "H.264";
}

EncoderDecision nvenc_decision(VideoCodecPreference codec) {
  return {fmt::format("NVIDIA NVENC {} native D3D11", nvenc_codec_name(codec)),
          EncoderBackend::Nvenc, codec};
}

// Auto and H.264 share the default case, but the decision carries `codec` as given, so Auto stays
// Auto for the capture.
std::expected<EncoderDecision, RecordingError> media_foundation_decision(
    VideoCodecPreference codec) {
  switch (codec) {
    case VideoCodecPreference::Av1:
      return std::unexpected(RecordingError::unsupported(
          "AV1 was requested, but Torvexd's MP4 muxer does not emit av1C tracks yet; use H.264 "
          "or HEVC for saveable clips"));
    case VideoCodecPreference::Hevc:
      return EncoderDecision{"Media Foundation HEVC candidate (negotiating)",
                             EncoderBackend::MediaFoundation, codec};
    default:
      return EncoderDecision{"Media Foundation H.264 candidate (negotiating)",
                             EncoderBackend::MediaFoundation, codec};
  }
}

std::unexpected<RecordingError> refuse(std::string text) {
  return std::unexpected(RecordingError::unsupported(std::move(text)));
}

/// Folders of sessions that are alive in this process; everything else
/// named "session_*" under "segments" was left by a process that died.
struct LiveFolders {
  std::mutex mutex;
  std::set<fs::path> folders;
};

// One set for the whole process, created on first use. Take its mutex before touching `folders`,
// since sessions may start and stop on different threads.
LiveFolders& live_folders() {
  static LiveFolders live;
  return live;
}

// Bitrate, frame rate and segment length come from `numbers`, where they are already clamped, not
// from `config`. The audio sources are copied here, so `shared.audio` must be filled before this
// call.
CaptureHandlerContext assemble_context(const records::RecordingSessionConfig& config,
                                       const SessionNumbers& numbers,
                                       const EncoderDecision& encoder, const fs::path& folder,
                                       const SessionShared& shared) {
  auto context = CaptureHandlerContext::with_fresh_shared_state();
  context.segments_folder = folder;
  context.encoder_label = encoder.label;
  context.source_id = config.source_id;
  context.stop = shared.stop;
  context.rotate_requested = shared.rotate_requested;
  context.ring = shared.ring;
  context.audio_sources = shared.audio;
  context.ring_byte_budget = numbers.ring_byte_budget;
  context.retention_seconds = numbers.retention_seconds;
  context.segment_seconds = numbers.segment_seconds;
  context.output_width = config.resolution.width;
  context.output_height = config.resolution.height;
  context.bitrate = numbers.bitrate;
  context.target_fps = numbers.frame_rate;
  context.backend = encoder.backend;
  context.storage_mode = config.storage_mode;
  context.track_layout = config.audio.track_layout;
  context.capture_method = config.capture_method;
  context.requested_codec = encoder.codec;
  return context;
}

/// Waits up to 8 s for the first segment; the capture's failure wins over
/// an output that arrived with it.
std::expected<void, RecordingError> first_output_wait(SegmentRingState& ring,
                                                      platform::clock::Clock& clock) {
  auto guard = ring.fields.lock();
  if (!guard) return std::unexpected(RecordingError::adapter(guard.error()));
  // The deadline is fixed once, so wake-ups that bring no output do not extend the wait.
  const auto deadline = clock.now_steady() + kFirstOutputWait;
  auto& fields = **guard;
  while (!fields.output_ready) {
    if (fields.failure) return std::unexpected(RecordingError::adapter(*fields.failure));
    // A ring that stopped before its first output can no longer deliver one, so the wait ends
    // early with the timeout text.
    if (!fields.running) {
      return std::unexpected(RecordingError::adapter(std::string(kFirstOutputTimeoutText)));
    }
    if (clock.now_steady() >= deadline) break;
    const bool woken = clock.wait_until(guard->unique_lock(), ring.changed, deadline, [&] {
      return fields.output_ready || fields.failure || !fields.running;
    });
    // The wait takes the lock again through the raw `unique_lock`, so a poisoning that happened
    // meanwhile has to be checked here before the fields are read again.
    if (ring.fields.is_poisoned()) {
      return std::unexpected(RecordingError::adapter(base::poisoned_text(ring.fields.name())));
    }
    if (!woken) break;
  }
  // The loop condition looks only at `output_ready`, so a failure that was set together with it is
  // noticed only here.
  if (fields.failure) return std::unexpected(RecordingError::adapter(*fields.failure));
  if (!fields.output_ready) {
    return std::unexpected(RecordingError::adapter(std::string(kFirstOutputTimeoutText)));
  }
  return {};
}

/// Steps 12 to 16 of the start: pacing facts, the second resolve (its item
/// is held until the capture thread runs), the method choice and the
/// Graphics Capture thread's start-up, waited for without a time limit.
std::expected<CaptureThreadHandle, RecordingError> start_session_capture(
    const records::RecordingSessionConfig& config, CaptureHandlerContext context,
    const capture::HandlerFactory& factory,
    const std::shared_ptr<platform::clock::Sleeper>& sleeper) {
  // Pacing comes first because the method choice needs to know whether the capture border can be
  // hidden.
  const auto pacing = capture::apply_wgc_frame_pacing(context.target_fps);
  const bool border_can_be_hidden = pacing.border == capture::BorderChoice::WithoutBorder;
  auto target = resolve_monitor_target(config.source_id);
  if (!target) return std::unexpected(std::move(target.error()));
  auto outcome =
      choose_capture_method(static_cast<CaptureMethod>(config.capture_method), border_can_be_hidden,
                            std::move(context), DxgiDependencies{factory, sleeper});
  // Three outcomes are possible: a refusal, a duplication thread that is already running, or the
  // context handed back for Graphics Capture. The handle gets either `duplication` or `wgc`, and
  // `stop_capture` ends each in its own way.
  if (auto* refused = std::get_if<RecordingError>(&outcome)) {
    return std::unexpected(std::move(*refused));
  }
  CaptureThreadHandle handle;
  if (auto* duplication = std::get_if<DxgiCaptureHandle>(&outcome)) {
    handle.halt = duplication->stop;
    handle.handler = duplication->handler;
    handle.duplication = std::move(duplication->thread);
    return handle;
  }
  auto& wgc = std::get<WgcChoice>(outcome);
  // A separate copy, because the context is moved from in the same call below and the order in
  // which arguments are evaluated is not fixed.
  auto source_id = wgc.context.source_id;
  auto started = capture::start_wgc_capture_thread(
      capture::run_wgc_capture_thread,
      capture::make_wgc_settings(std::move(source_id),
                                 capture::SessionHandlerInput{std::move(wgc.context), factory},
                                 pacing));
  if (!started) return std::unexpected(RecordingError::adapter(std::move(started.error())));
  handle.halt = started->halt;
  handle.handler = started->handler;
  handle.wgc = std::move(started->thread);
  return handle;
}

}  // namespace

SessionDependencies SessionDependencies::production(std::shared_ptr<SegmentOperations> segments,
                                                    HousekeepingTick tick) {
  SessionDependencies deps;
  deps.clock = platform::clock::default_clock();
  deps.resolve_source = resolve_wgc_source;
  deps.probe_encoders = hardware::probe_hardware_encoders;
  deps.start_audio = [](const records::RecordingSessionConfig& config, std::uint32_t retention,
                        const fs::path& audio_dir, const std::shared_ptr<std::atomic<bool>>& stop) {
    return audio::start_audio_sources(config.audio, config.audio.target_process_id, retention,
                                      config.storage_mode == records::RecordingStorageMode::Disk,
                                      audio_dir, stop);
  };
  auto sleeper = std::make_shared<platform::clock::RealSleeper>();
  auto factory = capture::session_handler_factory(std::move(segments));
  // The factory and the sleeper are captured by value, so these functions keep them alive after
  // `production` has returned.
  deps.start_capture = [factory, sleeper](const records::RecordingSessionConfig& config,
                                          CaptureHandlerContext context) {
    return start_session_capture(config, std::move(context), factory, sleeper);
  };
  deps.start_housekeeping = [tick = std::move(tick),
                             sleeper](HousekeepingInput input) -> std::expected<void, std::string> {
    // It holds only the session's shared parts and ends once `stop` is
    // raised; the stop never waits for it.
    return base::spawn_detached(
        std::string(kHousekeepingThreadName), [input = std::move(input), tick, sleeper]() mutable {
          HousekeepingTiming timing{platform::clock::default_clock(), sleeper};
          run_recorder_housekeeping(std::move(input), tick, timing);
        });
  };
  deps.clips_dir = default_clips_dir();
  return deps;
}

// Auto prefers an NVENC entry that supports the codec and otherwise falls back to Media
// Foundation, while an explicit choice is refused when it cannot be met. Example: HEVC with a
// single NVENC entry that lists only H.264 gives Media Foundation HEVC under Auto, but an error
// under Nvenc.
std::expected<EncoderDecision, RecordingError> choose_encoder(
    EncoderPreference encoder, VideoCodecPreference codec,
    std::span<const hardware::HardwareEncoderInfo> probed) {
  // Used only for the support test, where Auto counts as H.264. The decisions below are built from
  // the original `codec`.
  const auto effective = codec == VideoCodecPreference::Auto ? VideoCodecPreference::H264 : codec;
  switch (encoder) {
    case EncoderPreference::Auto: {
      // Ends in the AV1 refusal of `media_foundation_decision`, before NVENC is considered.
      if (codec == VideoCodecPreference::Av1) return media_foundation_decision(codec);
      auto nvenc = std::ranges::find_if(probed, [&](const auto& entry) {
        return entry.runtime == EncoderBackend::Nvenc && entry.available &&
               supports(entry, effective);
      });
      if (nvenc != probed.end()) return nvenc_decision(codec);
      return media_foundation_decision(codec);
    }
    case EncoderPreference::Nvenc: {
      const auto* nvenc = find_available(probed, EncoderBackend::Nvenc);
      if (nvenc == nullptr) {
        return refuse("NVIDIA NVENC was requested but no usable NVENC runtime/GPU was detected");
      }
      if (codec == VideoCodecPreference::Av1) {
        return refuse(
            "AV1 was requested with NVIDIA NVENC, but Torvexd cannot save that codec to MP4 yet; "
            "use H.264 or HEVC");
      }
      if (!supports(*nvenc, effective)) {
        return refuse(fmt::format(
            "NVIDIA NVENC was requested with {}, but the probed NVENC adapter did not report that "
            "codec",
            codec == VideoCodecPreference::Auto ? "Auto" : nvenc_codec_name(codec)));
      }
      return nvenc_decision(codec);
    }
    // Both AMF paths end in an error; the probe only decides which text the user sees. QSV below
    // works the same way.
    case EncoderPreference::Amf:
      if (find_available(probed, EncoderBackend::Amf) == nullptr) {
        return refuse("AMD AMF was requested but no usable AMF runtime/GPU was detected");
      }
      return refuse(
          "AMD AMF runtime was detected, but Torvexd's native AMF D3D11 adapter is not wired into "
          "recording yet; use Auto/Media Foundation for now");
    case EncoderPreference::Qsv:
      if (find_available(probed, EncoderBackend::Qsv) == nullptr) {
        return refuse(
            "Intel Quick Sync/oneVPL was requested but no usable runtime/GPU was detected");
      }
      return refuse(
          "Intel QSV/oneVPL runtime was detected, but Torvexd's native oneVPL D3D11 adapter is not "
          "wired into recording yet; use Auto/Media Foundation for now");
    case EncoderPreference::MediaFoundation:
      return media_foundation_decision(codec);
    // Software changes the label only: the backend remains Media Foundation, and an AV1 refusal
    // passes through unchanged.
    case EncoderPreference::Software: {
      auto decision = media_foundation_decision(codec);
      if (decision) decision->label += " (software requested; Windows may still choose hardware)";
      return decision;
    }
  }
  // Reached only for a value outside the listed preferences.
  return media_foundation_decision(codec);
}

// Brings the configured values into working ranges and derives the retention and the ring's byte
// budget from them. Zero becomes the smallest value: 1 Mbit/s, 1 fps, 1 s. Later steps use earlier
// results, so the segment length must be final before the retention, and the retention before the
// budget.
SessionNumbers derive_session_numbers(const records::RecordingSessionConfig& config) {
  SessionNumbers numbers;
  numbers.bitrate =
      config.bitrate_mbps == 0 ? 1'000'000u : std::min(config.bitrate_mbps, 200u) * 1'000'000u;
  numbers.frame_rate = config.target_fps == 0 ? 1u : std::min(config.target_fps, 360u);
  numbers.segment_seconds =
      config.segment_seconds == 0 ? 1u : std::min(config.segment_seconds, 10u);
  // Disk segments shorter than 2 s cost more in file churn than they save.
  if (config.storage_mode == records::RecordingStorageMode::Disk && numbers.segment_seconds < 3) {
    // In disk mode 1 s is raised to 2 s, 2 s stays and 3 s or more is left alone.
    numbers.segment_seconds = 2;
  }
  // One segment more than the requested buffer, and never less than two segments: a 30 s buffer
  // with 2 s segments gives 32 s. The sum is 64-bit, so a huge buffer setting is capped below
  // instead of wrapping around.
  const std::uint64_t retention =
      std::uint64_t{numbers.segment_seconds} +
      std::max<std::uint64_t>(config.buffer_seconds, numbers.segment_seconds);
  numbers.retention_seconds = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(retention, std::numeric_limits<std::uint32_t>::max()));
  // The bitrate's share of the window plus room for audio, and a quarter
  // more for encoder overshoot.
  const std::uint64_t seconds = std::max<std::uint64_t>(numbers.retention_seconds, 1);
  // With 32 s at 20 Mbit/s, video takes 80,000,000 bytes and audio 768,000; the extra quarter
  // brings the budget to 100,960,000 bytes.
  const std::uint64_t bytes = seconds * numbers.bitrate / 8 + seconds * 24'000;
  numbers.ring_byte_budget = bytes + bytes / 4;
  return numbers;
}

// The prefix must match the one `remove_leftover_session_folders` looks for, or folders of dead
// processes would stay behind. A clock set before the epoch gives 0 instead of a negative number.
std::string session_folder_name(platform::clock::SystemTime now) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return fmt::format("session_{}", std::max<std::int64_t>(nanos, 0));
}

RecordingSession::RecordingSession(fs::path folder, std::chrono::seconds segment_duration,
                                   records::AudioTrackLayout track_layout, SessionShared shared)
    : folder_(std::move(folder)),
      segment_duration_(segment_duration),
      track_layout_(track_layout),
      shared_(std::move(shared)),
      capture_slot_(std::string(kCaptureSlotLock), std::nullopt) {
  // Registers the folder so that a later session start in this process does not sweep it away as a
  // leftover.
  std::lock_guard held(live_folders().mutex);
  live_folders().folders.insert(folder_);
}

// Dropping the last reference is therefore enough to end the capture and remove the files.
RecordingSession::~RecordingSession() { stop_capture(); }

void RecordingSession::set_capture(CaptureThreadHandle handle) {
  if (auto slot = capture_slot_.lock()) **slot = std::move(handle);
}

// Raises the flags, wakes waiters, ends the capture thread, then deletes the files, in that order.
// It may be called more than once, as an explicit stop followed by the destructor: the second call
// finds the capture slot empty and joins nothing.
void RecordingSession::stop_capture() {
  shared_.stop->store(true);
  shared_.rotate_requested->store(true);
  {
    // Taken so a waiter between its check and its sleep cannot miss the wake.
    auto fields = shared_.ring->fields.lock();
    shared_.ring->changed.notify_all();
  }
  std::optional<CaptureThreadHandle> capture;
  // The handle is moved out under the slot's lock and joined after the lock is released, so no one
  // waits on the slot for as long as the thread takes to end. Of two simultaneous stops only one
  // gets the handle.
  if (auto slot = capture_slot_.lock()) capture = std::exchange(**slot, std::nullopt);
  if (capture) {
    if (capture->halt) capture->halt->store(true);
    // WM_QUIT again at once while the thread has no queue yet; any other
    // refusal leaves it running unjoined, since a join would never return.
    if (capture->wgc) (void)capture::stop_wgc_thread(*capture->wgc, capture->halt);
    // Waits without a time limit, so the duplication thread must react to the flags raised above.
    if (capture->duplication) capture->duplication->join();
  }
  // Comes after the join, so a duplication thread that has ended can add no segment behind the
  // drain.
  if (auto fields = shared_.ring->fields.lock()) {
    for (const auto& path : (*fields)->ring.drain_all()) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    (*fields)->running = false;
    // Wakes a start that still waits for its first output; it then sees `running` as false and
    // gives up.
    shared_.ring->changed.notify_all();
  }
  std::error_code ignored;
  // Takes whatever else lies in the folder, such as the audio directory. Errors are ignored, so a
  // file still in use can remain.
  fs::remove_all(folder_, ignored);
  std::lock_guard held(live_folders().mutex);
  // Only after the removal, so a sweep never works on the folder at the same time. If something
  // was left behind, the next session start can now pick it up.
  live_folders().folders.erase(folder_);
}

void stop_capture_thread(RecordingSession& session) { session.stop_capture(); }

// A ring lock that cannot be taken reads as not running.
bool session_is_running(RecordingSession& session) {
  auto fields = session.shared().ring->fields.lock();
  return fields && (*fields)->running;
}

std::uint32_t ring_buffered_seconds(RecordingSession& session) {
  // Calls the overload for the ring state, not itself; an error from it is reported as 0 seconds.
  return ring_buffered_seconds(*session.shared().ring).value_or(0);
}

// Takes no ring lock, so polling it does not hold up the capture thread.
LiveFrameStats live_frame_stats_snapshot(RecordingSession& session) {
  return session.shared().ring->live.snapshot();
}

// Copies the diagnostics while the lock is held, so the caller's result does not change later.
std::optional<records::CaptureDiagnostics> capture_diagnostics_snapshot(RecordingSession& session) {
  auto fields = session.shared().ring->fields.lock();
  if (!fields) return std::nullopt;
  return (*fields)->diagnostics;
}

// Checks only that the source resolves and drops the target; `start_session_capture` resolves it
// again just before capturing.
std::expected<void, RecordingError> resolve_wgc_source(std::string_view source_id) {
  auto target = resolve_monitor_target(source_id);
  if (!target) return std::unexpected(std::move(target.error()));
  return {};
}

RecordingError adapter_error_from_io(const std::error_code& error) {
  return RecordingError::adapter(io_error_text(error.value()));
}

void remove_leftover_session_folders(const fs::path& segments_dir) {
  std::error_code ec;
  fs::directory_iterator entries(segments_dir, ec);
  // Also the normal way out on a first start, when the folder does not exist yet.
  if (ec) return;
  // Held during the deletions as well, so no session can register or unregister its folder halfway
  // through the sweep.
  std::lock_guard held(live_folders().mutex);
  for (const auto& entry : entries) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with("session_") || !entry.is_directory(ec)) continue;
    // Paths are compared by their text, so sessions must be given folders built from the same
    // `segments_dir` spelling as the one listed here.
    if (live_folders().folders.contains(entry.path())) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

// The source is checked and the encoder chosen before anything touches the disk or starts a
// thread, so those refusals need no cleanup.
std::expected<std::shared_ptr<RecordingSession>, RecordingError> start_recording_session(
    const records::RecordingSessionConfig& config, const SessionDependencies& dependencies) {
  if (auto resolved = dependencies.resolve_source(config.source_id); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  auto encoder = [&] {
    auto probed = dependencies.probe_encoders();
    return choose_encoder(config.encoder, config.codec, probed);
  }();
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  const auto numbers = derive_session_numbers(config);

  const auto segments_dir = dependencies.clips_dir / "segments";
  const auto folder = segments_dir / session_folder_name(dependencies.clock->now_system());
  // A crashed process leaves whole buffers of segments and spill files.
  remove_leftover_session_folders(segments_dir);
  std::error_code ec;
  // Has to follow the sweep: the new folder is registered only when the session object is built,
  // so a sweep after this line would delete it.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(adapter_error_from_io(ec));

  SessionShared shared;
  auto audio =
      dependencies.start_audio(config, numbers.retention_seconds, folder / "audio", shared.stop);
  // Missing audio is not fatal. The sources are stored before the session and the capture context
  // copy `shared`, so that both receive them.
  if (audio) {
    shared.audio = std::move(*audio);
  } else {
    TORVEX_WARN(kRecordingSessionTarget, "WASAPI audio routing unavailable; continuing video-only",
                log::display("error", audio.error()));
  }
  // From here on every failure tears the session down as the stop does:
  // the audio threads end on `stop` and the folder goes.
  auto session = std::make_shared<RecordingSession>(
      folder, std::chrono::seconds(numbers.segment_seconds), config.audio.track_layout, shared);

  auto capture = dependencies.start_capture(
      config, assemble_context(config, numbers, *encoder, folder, shared));
  if (!capture) return std::unexpected(std::move(capture.error()));
  // Copied out first, because the next line moves the whole handle into the session and
  // housekeeping still needs the handler.
  auto handler = capture->handler;
  // Stored before the next step that can fail, since the teardown can only stop a capture it finds
  // in the slot.
  session->set_capture(std::move(*capture));

  HousekeepingInput housekeeping{shared.ring, shared.stop, std::move(handler), shared.audio};
  if (auto started = dependencies.start_housekeeping(std::move(housekeeping)); !started) {
    return std::unexpected(RecordingError::adapter(std::move(started.error())));
  }
  // On failure the local `session` is the last owner, so the capture is stopped and the folder
  // removed before the caller sees the error.
  if (auto ready = first_output_wait(*shared.ring, *dependencies.clock); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  return session;
}

}  // namespace torvex::adapters::recording::wgc_direct
