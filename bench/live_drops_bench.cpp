// The live road at 1080p60 on the real clock: a simulated 1920x1080 60 Hz
// monitor (the moving test pattern, one frame per refresh from the world's
// frame pump) recorded by a whole session on the NVENC stand-in, memory
// storage, with the session's audio. After a 2 s warm-up, 20 s are counted:
// the paced slots the recording lost (frames the handler skipped and slots
// no frame filled because the capture thread was busy) against all slots
// of those 20 s. Prints
//   bench live_1080p60_drops ratio=<lost / slots> ours=<lost> peer=<slots>
// with the frame handler's median and worst time per frame (the worst also
// as it stood after the warm-up, which holds the encoder's start) and the
// encoder's deepest queue after a frame. Works in a temporary folder that is
// also the home. Run by hand; the goal is a ratio below 0.01.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/src/adapters/recording/bitrate.h"
#include "app/src/adapters/recording/wgc_direct/housekeeping.h"
#include "app/src/adapters/recording/wgc_direct/recording_session.h"
#include "app/src/adapters/recording/wgc_direct/segment_files.h"
#include "app/src/sim_world/scenario.h"
#include "bench/bench_home.h"
#include "core/src/log/log.h"

namespace {

namespace fs = std::filesystem;
namespace records = torvex::records;
namespace wgc = torvex::adapters::recording::wgc_direct;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 60;
constexpr auto kWarmUp = std::chrono::seconds(2);
constexpr auto kCounted = std::chrono::seconds(20);

records::RecordingSessionConfig session_config() {
  records::RecordingSessionConfig config;
  config.source_id = "wgc://monitor/1";
  config.mode = records::BackendCaptureMode::Screen;
  config.target_fps = kFps;
  config.resolution = {kWidth, kHeight};
  config.bitrate_mbps =
      torvex::adapters::recording::recommended_bitrate_mbps(kWidth, kHeight, kFps);
  config.buffer_seconds = 30;
  config.segment_seconds = 2;
  config.storage_mode = records::RecordingStorageMode::Ram;
  return config;
}

int fail(const std::string& why) {
  std::printf("bench live_1080p60_drops failed\n");
  std::fprintf(stderr, "live_1080p60_drops: %s\n", why.c_str());
  return 1;
}

int run(const fs::path& dir) {
  const fs::path world = dir / "world.json";
  std::ofstream(world) << R"({"nvidia": true, "monitors": [{"device": "\\\\.\\DISPLAY1",
    "rect": [0, 0, 1920, 1080], "mode": {"width": 1920, "height": 1080, "hz": 60}}]})";
  ::setenv("TORVEX_SIM_WORLD", world.c_str(), 1);
  if (auto loaded = torvex::sim_world::load_scenario_from_environment(); !loaded) {
    return fail(loaded.error());
  }
  auto segments = std::make_shared<wgc::SegmentFiles>();
  auto deps =
      wgc::SessionDependencies::production(segments, wgc::segment_housekeeping_tick(segments));
  deps.clips_dir = dir / "clips";
  auto session = wgc::start_recording_session(session_config(), deps);
  if (!session) return fail(session.error().display());
  std::this_thread::sleep_for(kWarmUp);
  const wgc::LiveFrameStats before = wgc::live_frame_stats_snapshot(**session);
  std::this_thread::sleep_for(kCounted);
  const wgc::LiveFrameStats after = wgc::live_frame_stats_snapshot(**session);
  const bool running = wgc::session_is_running(**session);
  wgc::stop_capture_thread(**session);
  if (!running) return fail("the session stopped before the end");

  const std::uint64_t lost = after.dropped() - before.dropped();
  const std::uint64_t slots = lost + (after.frames_encoded - before.frames_encoded);
  if (slots == 0) return fail("no frame arrived");
  std::printf(
      "bench live_1080p60_drops ratio=%.4f ours=%llu peer=%llu handler_median_ms=%.1f "
      "handler_max_ms=%.1f warm_up_max_ms=%.1f queue_max=%u\n",
      static_cast<double>(lost) / static_cast<double>(slots), static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(slots), after.handler_median.count() / 1000.0,
      after.handler_max.count() / 1000.0, before.handler_max.count() / 1000.0,
      after.encoder_queue_depth_max);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main() { return torvex::bench::in_temporary_home("torvex-live-drops-bench", run); }
