// A clip save that runs out of file space (in a child process whose files
// may not grow past 1 MiB, with SIGXFSZ ignored so writes fail with EFBIG),
// and one whose written clip is refused.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/segment_codec_info.h"
#include "app/src/adapters/recording/wgc_direct/clip_save.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring.h"
#include "app/src/adapters/recording/wgc_direct/tests/clip_fixtures.h"
#include "app/src/adapters/recording/wgc_direct/tests/ticks.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace fs = std::filesystem;
using testing::kSecond;
constexpr rlim_t kFileLimit = 1 << 20;

// One second of lossless 720p H.264: well over the limit.
const testing::Bytes& large_stream(int index) {
  static std::vector<testing::Bytes> streams;
  if (streams.empty()) {
    for (int i = 0; i < 2; ++i) {
      streams.push_back(testing::read_file(
          testing::ffmpeg_file("large_" + std::to_string(i) + ".h264",
                               "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=1 -vf hue=h=" +
                                   std::to_string(i * 60) +
                                   " -pix_fmt yuv420p -c:v libx264 -qp 0 -bf 0 -g 30 -f h264")));
    }
  }
  return streams[static_cast<std::size_t>(index)];
}

testing::Bytes noise(std::size_t size) {
  std::mt19937 random(7);
  testing::Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// A save's parts over a ring holding `segments`, writing into `clips`.
ClipSaveParts parts_with(const fs::path& clips, std::vector<RingSegment> segments) {
  ClipSaveParts parts = ClipSaveParts::with_defaults();
  parts.ring = std::make_shared<SegmentRingState>();
  parts.rotate_requested = std::make_shared<std::atomic<bool>>(false);
  parts.source_id = "wgc://monitor/1";
  parts.clips_dir = [clips] { return clips; };
  for (auto& s : segments) {
    EXPECT_TRUE(push_segment(*parts.ring, std::move(s), 1, RingLimits{30, 1ULL << 40, {}},
                             parts.clock->now_steady()));
  }
  return parts;
}

// Runs the save in a child limited to 1 MiB per file; the child writes the
// failure text (or "saved") to `report`.
int save_in_limited_child(const ClipSaveParts& parts, const ClipSaveRequest& request,
                          const fs::path& report) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kFileLimit, kFileLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto result = save_clip_from_ring(parts, request);
    std::ofstream(report) << (result ? std::string("saved") : result.error().display());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(ClipSaveFault, AFullDiskFailsTheSaveLeavesNoPartialClipAndTheNextSaveWorks) {
  struct Case {
    const char* name;
    std::function<std::vector<RingSegment>()> segments;
    std::string text;
  };
  const Case cases[] = {
      {"mux",
       [] {
         std::vector<RingSegment> out;
         for (int i = 0; i < 2; ++i) {
           auto s = testing::segment_of(large_stream(i), kH264ElementaryStream, i * kSecond);
           s.width = 1280;
           s.height = 720;
           out.push_back(std::move(s));
         }
         return out;
       },
       "adapter failure: MP4 writer error: failed to write MP4 data: File too large"},
      {"bundle copy",
       [] {
         return std::vector<RingSegment>{
             testing::segment_of(noise(3 << 20), kAv1ElementaryStream, 0),
             testing::segment_of(noise(1000), kAv1ElementaryStream, kSecond)};
       },
       "adapter failure: File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const fs::path clips = home.path("clips");
    ClipSaveParts parts = parts_with(clips, c.segments());
    ClipSaveRequest request;
    request.clip_seconds = 2;
    request.end_at_100ns = 2 * kSecond - 1;  // covered: no rotation wait
    request.title = "full disk";

    const int status = save_in_limited_child(parts, request, home.path("report"));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const testing::Bytes report = testing::read_file(home.path("report"));
    EXPECT_EQ(std::string(report.begin(), report.end()), c.text);
    // Nothing partial carries a clip's name: the unfinished file or bundle
    // folder went with the failure.
    for (const auto& e : fs::directory_iterator(clips)) ADD_FAILURE() << e.path();

    auto next = save_clip_from_ring(parts, request);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_TRUE(fs::exists(next->local_path));
  }
}

// Written whole, then refused by the check that reads it back: the bundle
// goes, so no unlisted clip stays in the folder.
TEST(ClipSaveFault, AClipItsCheckRefusesIsRemoved) {
  testing::TempHome home;
  const fs::path clips = home.path("clips");
  ClipSaveParts parts = parts_with(
      clips,
      {testing::file_segment(testing::mp4_segment_file(0, "1920x1080"), kMp4Container, 0),
       testing::file_segment(testing::mp4_segment_file(1, "1280x720"), kMp4Container, kSecond)});
  ClipSaveRequest request;
  request.clip_seconds = 2;
  request.end_at_100ns = 2 * kSecond - 1;

  auto saved = save_clip_from_ring(parts, request);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(),
            "adapter failure: persisted clip segments have inconsistent video dimensions");
  for (const auto& e : fs::directory_iterator(clips)) ADD_FAILURE() << e.path();
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
