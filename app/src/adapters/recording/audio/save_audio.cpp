/*
 * Produces the AAC tracks of a saved clip: one mix of the sources and, when at least two are
 * audible, one track per audible source. The chunks of the clip's time range are read and grouped,
 * then up to two workers draw job numbers from a shared counter. A job pads its track from the
 * range start, encodes it, drains the encoder and shifts the packet times to the clip's start.
 * Results reach the shared slots only after the workers are joined, so the slots need no lock.
 */
#include "app/src/adapters/recording/audio/save_audio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "app/src/adapters/recording/audio/mixing.h"
#include "app/src/adapters/recording/muxer/cadence.h"
#include "core/src/base/saturating.h"
#include "core/src/base/thread.h"
#include "core/src/log/log.h"
#include "platform/thread_priority/thread_priority.h"

namespace torvex::adapters::recording::audio {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::adapters::recording::audio";
constexpr std::size_t kMaxWorkers = 2;

using Clock = std::chrono::steady_clock;
using Packets = std::vector<AacPacket>;
using JobResult = std::pair<std::size_t, std::optional<Packets>>;

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

/// What every worker reads; lives on the save's stack for the whole join.
struct JobInputs {
  std::span<const AudioChunk> chunks;
  std::span<const SourceGroup> groups;
  std::int64_t range_start = 0;
  const SaveEncoderFactory* create_encoder = nullptr;
  // The only input that the workers change; fetch_add hands each job number to one worker.
  std::atomic<std::size_t> next_job{0};

  // Job 0 is the mix, and job k encodes groups[k - 1].
  std::size_t jobs() const { return groups.size() + 1; }
};

// Keeps a job that failed apart from one no worker took, which mix_clip_audio treats as a fatal
// error.
struct JobSlot {
  enum class State : std::uint8_t { NotRun, Failed, Done };
  State state = State::NotRun;
  Packets packets;
};

// An empty factory selects the AAC encoder. The result is null when that encoder cannot be
// created, and run_job turns it into a failed job.
std::unique_ptr<AacEncoder> make_encoder(const SaveEncoderFactory& create, std::size_t job) {
  if (create) {
    return create(job);
  }
  auto made = AacEncoder::create();
  return made ? std::move(*made) : nullptr;
}

/// Silence from the range start to the job's first chunk. The clip file
/// plays every track from the clip's start, so a source that began later
/// would otherwise sound early by that much.
bool lead_in(AacEncoder& encoder, std::int64_t range_start, std::int64_t first_chunk) {
  // Zero or negative when the first chunk starts at or before the range start; the loop then
  // writes nothing.
  const std::int64_t frames = ticks_to_frames(base::sat_sub(first_chunk, range_start));
  std::vector<std::uint8_t> zeros;
  // Written at most one second at a time to bound the buffer: a lead of 2.5 seconds goes out as 1,
  // 1 and 0.5.
  for (std::int64_t at = 0; at < frames; at += kSampleRate) {
    zeros.assign(static_cast<std::size_t>(std::min(frames - at, kSampleRate)) * kBytesPerFrame, 0);
    if (!encoder.encode_pcm(zeros, base::sat_add(range_start, frames_to_ticks(at)))) {
      return false;
    }
  }
  return true;
}

// Searches for the minimum, so the chunks need not be sorted. An empty list would give the int64
// maximum; the jobs avoid this, as neither the window nor a group is empty when they run.
template <class Chunks, class Start>
std::int64_t first_start(const Chunks& chunks, Start start_of) {
  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  for (const auto& chunk : chunks) {
    first = std::min(first, start_of(chunk));
  }
  return first;
}

// Creates, uses and destroys the encoder on the worker's own thread. Any failure gives nullopt,
// which marks this job as failed and leaves the others running.
std::optional<Packets> run_job(JobInputs& in, std::size_t job) {
  auto encoder = make_encoder(*in.create_encoder, job);
  if (!encoder) {
    return std::nullopt;
  }
  std::int64_t first =
      job == 0 ? first_start(in.chunks, [](const AudioChunk& c) { return c.start_time; })
               : first_start(in.groups[job - 1].chunks,
                             [](const AudioChunk* c) { return c->start_time; });
  // The silence must be encoded before the chunks, as the encoder's timeline only runs forward.
  bool encoded = lead_in(*encoder, in.range_start, first) &&
                 (job == 0 ? mix_and_encode_chunks(in.chunks, *encoder)
                           : encode_chunks_with_gain(in.groups[job - 1], *encoder));
  if (!encoded) {
    return std::nullopt;  // the encoder's destructor ends COM on this thread
  }
  return finish_audio_track(std::move(encoder), in.range_start);
}

std::vector<JobResult> run_save_audio_jobs(JobInputs& in) {
  // Capture and live encoding must keep up while a clip is encoded.
  (void)platform::thread_priority::set_current_thread_priority(
      platform::thread_priority::kThreadPriorityBelowNormal);
  std::vector<JobResult> done;
  while (true) {
    // Both workers run past the end of the counter, which is how they learn that no job is left.
    std::size_t job = in.next_job.fetch_add(1);
    if (job >= in.jobs()) {
      return done;
    }
    done.emplace_back(job, run_job(in, job));
  }
}

/// False when no worker could be started.
bool join_scoped_audio_jobs(std::size_t threads, JobInputs& in, std::vector<JobSlot>& slots) {
  struct Worker {
    std::vector<JobResult> results;
    std::exception_ptr failure;
  };
  // Sized once before the first thread starts, since each thread holds a reference to its element
  // and a reallocation would leave it dangling.
  std::vector<Worker> workers(threads);
  std::vector<base::NamedThread> running;
  for (Worker& worker : workers) {
    auto spawned = base::spawn_named("torvex-clip-audio", [&in, &worker] {
      try {
        // An exception leaving the thread function would end the process, so it is stored and
        // rethrown on the saving thread.
        worker.results = run_save_audio_jobs(in);
      } catch (...) {
        worker.failure = std::current_exception();
      }
    });
    if (!spawned) {
      // The workers already running take every job from the shared counter.
      TORVEX_WARN(kTarget, "save-time audio worker could not start",
                  log::display("error", spawned.error()));
      break;
    }
    running.push_back(std::move(*spawned));
  }
  // Every started thread is joined before a failure is rethrown, because they still read `in` from
  // the caller's stack.
  for (auto& thread : running) {
    thread.join();
  }
  for (Worker& worker : workers) {
    if (worker.failure) {
      std::rethrow_exception(worker.failure);
    }
    for (auto& [job, packets] : worker.results) {
      slots[job].state = packets ? JobSlot::State::Done : JobSlot::State::Failed;
      if (packets) {
        slots[job].packets = std::move(*packets);
      }
    }
  }
  return !running.empty();
}

// Packets that start before the range are moved to 0: with a range start of 1,000,000, a packet at
// 1,050,000 gets 50,000 and one at 990,000 gets 0.
void rebase_to_clip(Packets& packets, std::int64_t range_start) {
  for (AacPacket& packet : packets) {
    packet.start_time = std::max<std::int64_t>(base::sat_sub(packet.start_time, range_start), 0);
  }
}

}  // namespace

std::optional<std::vector<AacPacket>> finish_audio_track(std::unique_ptr<AacEncoder> encoder,
                                                         std::int64_t range_start) {
  auto drained = encoder->finish();
  if (!drained) {
    TORVEX_WARN(kTarget, "AAC finalization failed during save-time clip mix",
                log::display("error", drained.error().text()));
    return std::nullopt;
  }
  Packets packets = std::move(encoder->packets());
  // The drained packets come last in the stream, so they are appended behind those collected
  // during encoding.
  packets.insert(packets.end(), std::make_move_iterator(drained->begin()),
                 std::make_move_iterator(drained->end()));
  // A track without packets counts as a failure, like an encoder that could not finish.
  if (packets.empty()) {
    return std::nullopt;
  }
  rebase_to_clip(packets, range_start);
  return packets;
}

// Returns nullopt for an empty range, a window without chunks, no worker or a failed mix. A failed
// single-source track only goes missing from the result.
std::optional<MixedClipAudio> mix_clip_audio(AudioChunkStore& sources,
                                             const ClipSelection& selection,
                                             const SaveEncoderFactory& create_encoder) {
  auto range = muxer::segment_time_range(selection);
  if (!range || range->start >= range->end) {
    return std::nullopt;
  }
  auto collect_started = Clock::now();
  std::vector<AudioChunk> chunks = read_spilled_audio_window(sources, range->start, range->end);
  std::int64_t collect_ms = ms_since(collect_started);
  if (chunks.empty()) {
    return std::nullopt;
  }

  std::vector<SourceGroup> groups = group_sources_by_track_label(chunks);
  // Affects the separate tracks only; the mix still reads every chunk, so a silent window yields a
  // silent mixed track.
  drop_silent_audio_tracks(groups);
  MixedClipAudio out;
  if (groups.size() < 2) {
    // One audible source is the mixed track already; no track of its own.
    if (groups.size() == 1) {
      out.labels.push_back(groups.front().label);
    }
    groups.clear();
  }

  JobInputs in;
  // The spans and the pointers in the groups refer to locals of this function, which stay in place
  // until the workers are joined.
  in.chunks = chunks;
  in.groups = groups;
  in.range_start = range->start;
  in.create_encoder = &create_encoder;
  std::vector<JobSlot> slots(in.jobs());
  auto encode_started = Clock::now();
  if (!join_scoped_audio_jobs(std::min(in.jobs(), kMaxWorkers), in, slots)) {
    return std::nullopt;
  }
  // One started worker is enough to empty the counter, and exceptions were rethrown before this
  // point, so a slot left at NotRun means the job accounting is broken.
  if (std::any_of(slots.begin(), slots.end(),
                  [](const JobSlot& s) { return s.state == JobSlot::State::NotRun; })) {
    TORVEX_ERROR(kTarget, "every save-time audio job ran");
    std::abort();
  }
  TORVEX_INFO(kTarget, "clip audio mix timing", log::display("collect_ms", collect_ms),
              log::display("mix_encode_ms", ms_since(encode_started)),
              log::display("stems", groups.size()));

  if (slots[0].state != JobSlot::State::Done) {
    return std::nullopt;
  }
  out.mixed = std::move(slots[0].packets);
  for (std::size_t k = 0; k < groups.size(); ++k) {
    JobSlot& slot = slots[k + 1];
    // The label is skipped together with its track, so with several sources `labels` and `tracks`
    // keep matching by index.
    if (slot.state != JobSlot::State::Done) {
      continue;
    }
    out.tracks.push_back({groups[k].source_id, groups[k].label, std::move(slot.packets)});
    out.labels.push_back(groups[k].label);
  }
  return out;
}

}  // namespace torvex::adapters::recording::audio
