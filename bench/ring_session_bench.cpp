// The live recording path on the NVENC stand-in: 600 frames of 640x360 at
// 30 fps (the moving test pattern with grain, so the encoder spends its
// bitrate and segments have the size of real footage) through the frame
// handler, the session encoder and the segment ring (memory storage, 1 s
// segments, 10 s buffer, a manual segment clock), against ffmpeg encoding
// the same frames with libx264 at the stand-in's preset, group length, rate
// control and no B-frames. Both sides are timed by CPU time (user + system,
// every thread): ours from this process's usage around the session, frame
// generation excluded; the peer from the child's usage. Best of three, in
// milliseconds.
//
// Then one session of 1,800 frames: the ring's bytes after every frame
// against the byte budget plus the largest segment (bytes), and the resident
// size after 1,800 frames against that when the ring first let a segment go
// (full: from then on it holds as much as it ever will), bound 8 MiB (MiB).
//
// Works in a temporary folder that is also the home. Run by hand.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/adapters/recording/bitrate.h"
#include "app/src/adapters/recording/hardware/probe.h"
#include "app/src/adapters/recording/wgc_direct/capture_frame_handler.h"
#include "app/src/adapters/recording/wgc_direct/recording_session.h"
#include "app/src/adapters/recording/wgc_direct/segment_files.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring.h"
#include "bench/bench_home.h"
#include "bench/encode_bench_frames.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"
#include "platform/dynlib/sim.h"
#include "platform/psapi/psapi.h"
#include "platform/runtimes/sim.h"

namespace {

namespace fs = std::filesystem;
namespace records = torvex::records;
namespace recording = torvex::adapters::recording;
namespace wgc = torvex::adapters::recording::wgc_direct;
namespace pclock = torvex::platform::clock;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;
constexpr std::uint32_t kFps = 30;
constexpr std::uint32_t kSegmentSeconds = 1;
constexpr std::uint32_t kBufferSeconds = 10;
constexpr int kDistinct = 60;
constexpr int kGrain = 8;
constexpr int kTimedFrames = 600;
constexpr int kLongFrames = 1800;
constexpr int kRepetitions = 3;
constexpr double kRssBoundMiB = 8;

records::RecordingSessionConfig session_config() {
  records::RecordingSessionConfig config;
  config.source_id = "wgc://monitor/1";
  config.mode = records::BackendCaptureMode::Screen;
  config.target_fps = kFps;
  config.resolution = {kWidth, kHeight};
  config.bitrate_mbps = recording::recommended_bitrate_mbps(kWidth, kHeight, kFps);
  config.buffer_seconds = kBufferSeconds;
  config.segment_seconds = kSegmentSeconds;
  config.storage_mode = records::RecordingStorageMode::Ram;
  return config;
}

/// The numbers and encoder a session of `config` starts with on this
/// machine, as the session start derives and chooses them.
struct SessionPlan {
  records::RecordingSessionConfig config;
  wgc::SessionNumbers numbers;
  wgc::EncoderDecision encoder;
  fs::path folder;
};

std::expected<SessionPlan, std::string> plan_session(const fs::path& folder) {
  SessionPlan plan{session_config(), {}, {}, folder};
  plan.numbers = wgc::derive_session_numbers(plan.config);
  const auto probed = recording::hardware::probe_hardware_encoders();
  auto chosen = wgc::choose_encoder(plan.config.encoder, plan.config.codec, probed);
  if (!chosen) return std::unexpected(chosen.error().display());
  if (chosen->backend != records::EncoderBackend::Nvenc) {
    return std::unexpected("the stand-in runtime did not give an NVENC session: " + chosen->label);
  }
  plan.encoder = std::move(*chosen);
  return plan;
}

wgc::CaptureHandlerContext handler_context(const SessionPlan& plan) {
  auto context = wgc::CaptureHandlerContext::with_fresh_shared_state();
  context.segments_folder = plan.folder;
  context.encoder_label = plan.encoder.label;
  context.source_id = plan.config.source_id;
  context.ring_byte_budget = plan.numbers.ring_byte_budget;
  context.retention_seconds = plan.numbers.retention_seconds;
  context.segment_seconds = plan.numbers.segment_seconds;
  context.output_width = plan.config.resolution.width;
  context.output_height = plan.config.resolution.height;
  context.bitrate = plan.numbers.bitrate;
  context.target_fps = plan.numbers.frame_rate;
  context.backend = plan.encoder.backend;
  context.storage_mode = plan.config.storage_mode;
  context.requested_codec = plan.encoder.codec;
  return context;
}

/// One recording session's video path, fed frame by frame on a manual clock.
class BenchSession {
 public:
  static std::expected<std::unique_ptr<BenchSession>, std::string> open(const SessionPlan& plan) {
    std::unique_ptr<BenchSession> session(new BenchSession);
    wgc::CaptureFrameHandlerOptions options;
    options.clock = session->clock_;
    auto created = wgc::CaptureFrameHandler::create(handler_context(plan), session->files_,
                                                    std::move(options));
    if (!created) return std::unexpected(std::move(created.error()));
    session->handler_ = std::move(*created);
    return session;
  }

  /// Frame `index` of a steady 30 fps source. The segment clock stands at
  /// the end of the frame's slot, so the 30th frame of a segment closes it.
  std::expected<void, std::string> deliver(const torvex::bench::EncodeFrames& frames, int index) {
    const std::chrono::nanoseconds at(std::int64_t{index + 1} * 1'000'000'000 / kFps);
    clock_->advance(at - elapsed_);
    elapsed_ = at;
    wgc::CaptureFrame frame;
    frame.capture_time = std::int64_t{index} * wgc::kTicksPerSecond / kFps;
    frame.device = frames.device.get();
    frame.context = frames.context.get();
    frame.texture = frames.at(index);
    frame.texture_desc = frame.texture->desc();
    frame.content_width = frame.texture_desc.width;
    frame.content_height = frame.texture_desc.height;
    if (auto handled = handler_->on_captured_frame(frame, control_); !handled) {
      return std::unexpected(handled.error().text);
    }
    if (control_.halt.load()) return std::unexpected(failure().value_or("the capture halted"));
    return {};
  }

  /// Ends the encoder and pushes the last segment.
  std::expected<void, std::string> finish() { return files_->finish_session_encoder(*handler_); }

  /// Ring bytes now and, when the ring changed since the last look, the
  /// newest segment's bytes.
  struct RingLook {
    std::uint64_t total_bytes = 0;
    std::optional<std::uint64_t> new_segment_bytes;
    std::size_t segments = 0;
  };
  std::expected<RingLook, std::string> look_at_ring() {
    auto fields = handler_->context().ring->fields.lock();
    if (!fields) return std::unexpected(std::move(fields.error()));
    const auto& ring = (*fields)->ring;
    RingLook look{ring.total_bytes(), std::nullopt, ring.size()};
    const auto newest = ring.newest_end_time();
    if (newest && newest != last_newest_end_) {
      last_newest_end_ = newest;
      if (auto selection = ring.select_newest(1)) {
        look.new_segment_bytes = wgc::segment_bytes(wgc::last_segment(*selection));
      }
    }
    return look;
  }

 private:
  BenchSession() = default;

  std::optional<std::string> failure() {
    auto fields = handler_->context().ring->fields.lock();
    return fields ? (*fields)->failure : std::nullopt;
  }

  std::shared_ptr<pclock::ManualClock> clock_ = std::make_shared<pclock::ManualClock>();
  std::shared_ptr<wgc::SegmentFiles> files_ = std::make_shared<wgc::SegmentFiles>();
  std::unique_ptr<wgc::CaptureFrameHandler> handler_;
  wgc::CaptureControl control_;
  std::chrono::nanoseconds elapsed_{0};
  std::optional<std::int64_t> last_newest_end_;
};

double cpu_seconds(const rusage& usage) {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

/// CPU seconds of one whole session over the first `count` frames, from the
/// handler's creation to the encoder's release.
std::expected<double, std::string> session_cpu_seconds(const SessionPlan& plan,
                                                       const torvex::bench::EncodeFrames& frames,
                                                       int count) {
  const double start = process_cpu_seconds();
  {
    auto session = BenchSession::open(plan);
    if (!session) return std::unexpected(std::move(session.error()));
    for (int i = 0; i < count; ++i) {
      if (auto delivered = (*session)->deliver(frames, i); !delivered) {
        return std::unexpected(std::move(delivered.error()));
      }
    }
    if (auto finished = (*session)->finish(); !finished) {
      return std::unexpected(std::move(finished.error()));
    }
  }
  return process_cpu_seconds() - start;
}

/// ffmpeg encoding the raw frames as the stand-in encodes them: the P3
/// preset's x264 preset with zero latency, one group per segment, no
/// B-frames, no key pictures of its own, average bitrate only. CPU seconds
/// of the child, from exec to exit.
std::expected<double, std::string> peer_cpu_seconds(const SessionPlan& plan,
                                                    const torvex::bench::EncodeFrames& frames) {
  const std::vector<std::string> args = {
      "ffmpeg",
      "-hide_banner",
      "-nostats",
      "-loglevel",
      "error",
      "-f",
      "rawvideo",
      "-pix_fmt",
      "bgra",
      "-s",
      fmt::format("{}x{}", frames.width, frames.height),
      "-r",
      std::to_string(plan.numbers.frame_rate),
      "-i",
      frames.raw.string(),
      "-c:v",
      "libx264",
      "-pix_fmt",
      "yuv420p",
      "-preset",
      "ultrafast",
      "-tune",
      "zerolatency",
      "-g",
      std::to_string(plan.numbers.frame_rate * plan.numbers.segment_seconds),
      "-bf",
      "0",
      "-forced-idr",
      "1",
      "-x264-params",
      "scenecut=0:rc-lookahead=0:sync-lookahead=0",
      "-b:v",
      std::to_string(plan.numbers.bitrate),
      "-f",
      "h264",
      "-y",
      "/dev/null"};
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected("fork failed");
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::unexpected("ffmpeg failed");
  }
  return cpu_seconds(usage);
}

std::expected<double, std::string> resident_mib() {
  auto counters = torvex::platform::psapi::get_process_memory_info();
  if (!counters) return std::unexpected("memory counters unreadable");
  return static_cast<double>(counters->working_set_size) / (1 << 20);
}

struct LongRun {
  std::uint64_t max_ring_bytes = 0;
  std::uint64_t max_segment_bytes = 0;
  int full_at_frame = 0;  // 0: the ring never let a segment go
  double rss_when_full = 0;
  double rss_after_long = 0;
};

std::expected<LongRun, std::string> long_run(const SessionPlan& plan,
                                             const torvex::bench::EncodeFrames& frames) {
  auto session = BenchSession::open(plan);
  if (!session) return std::unexpected(std::move(session.error()));
  LongRun run;
  std::size_t most_segments = 0;
  for (int i = 0; i < kLongFrames; ++i) {
    if (auto delivered = (*session)->deliver(frames, i); !delivered) {
      return std::unexpected(std::move(delivered.error()));
    }
    auto look = (*session)->look_at_ring();
    if (!look) return std::unexpected(std::move(look.error()));
    run.max_ring_bytes = std::max(run.max_ring_bytes, look->total_bytes);
    run.max_segment_bytes = std::max(run.max_segment_bytes, look->new_segment_bytes.value_or(0));
    // The ring is full once a new segment no longer adds to its count: an
    // old one went.
    const bool first_drop = run.full_at_frame == 0 && look->new_segment_bytes &&
                            most_segments > 0 && look->segments <= most_segments;
    most_segments = std::max(most_segments, look->segments);
    if (first_drop || i + 1 == kLongFrames) {
      auto rss = resident_mib();
      if (!rss) return std::unexpected(std::move(rss.error()));
      if (first_drop) {
        run.full_at_frame = i + 1;
        run.rss_when_full = *rss;
      } else {
        run.rss_after_long = *rss;
      }
    }
  }
  if (run.full_at_frame == 0 || run.full_at_frame * 2 > kLongFrames) {
    return std::unexpected("the ring did not fill in the first half of the session");
  }
  if (auto finished = (*session)->finish(); !finished) return std::unexpected(finished.error());
  return run;
}

template <typename Measure>
std::expected<double, std::string> best_of(int repetitions, Measure measure) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < repetitions; ++i) {
    auto seconds = measure();
    if (!seconds) return seconds;
    best = std::min(best, *seconds);
  }
  return best;
}

int fail(const char* name, const std::string& why) {
  std::printf("bench %s failed\n", name);
  std::fprintf(stderr, "%s: %s\n", name, why.c_str());
  return 1;
}

int run(const fs::path& dir) {
  namespace simrt = torvex::platform::sim::runtimes;
  if (!simrt::install(dir / "runtime", {simrt::Runtime::Nvenc})) {
    return fail("ring_session", "the NVENC stand-in could not be installed");
  }
  torvex::platform::sim::dynlib::set_runtime_folder(dir / "runtime");
  const auto frames =
      torvex::bench::make_encode_frames(dir, kWidth, kHeight, kDistinct, kTimedFrames, kGrain);
  auto plan = plan_session(dir / "segments" / "session_bench");
  if (!plan) return fail("ring_session", plan.error());

  auto ours =
      best_of(kRepetitions, [&] { return session_cpu_seconds(*plan, frames, kTimedFrames); });
  if (!ours) return fail("ring_session", ours.error());
  auto peer = best_of(kRepetitions, [&] { return peer_cpu_seconds(*plan, frames); });
  if (!peer) return fail("ring_session", peer.error());
  std::printf("bench ring_session ratio=%.2f ours=%.0f peer=%.0f\n", *ours / *peer, *ours * 1000,
              *peer * 1000);

  auto steady = long_run(*plan, frames);
  if (!steady) return fail("ring_session_budget", steady.error());
  const double bound = static_cast<double>(plan->numbers.ring_byte_budget) +
                       static_cast<double>(steady->max_segment_bytes);
  std::printf("bench ring_session_budget ratio=%.2f ours=%llu peer=%.0f\n",
              static_cast<double>(steady->max_ring_bytes) / bound,
              static_cast<unsigned long long>(steady->max_ring_bytes), bound);
  const double growth = std::abs(steady->rss_after_long - steady->rss_when_full);
  std::printf("bench ring_session_rss ratio=%.2f ours=%.1f peer=%.1f full_at_frame=%d\n",
              growth / kRssBoundMiB, growth, kRssBoundMiB, steady->full_at_frame);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main() { return torvex::bench::in_temporary_home("torvex-ring-session-bench", run); }
