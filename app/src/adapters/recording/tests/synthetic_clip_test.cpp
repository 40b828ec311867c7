// The synthetic clip: its geometry rules, the AVI layout byte by byte, the
// test pattern, what the recorder reports for it, and a save that runs out
// of file size.

#include "app/src/adapters/recording/synthetic_clip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/adapters/recording/recorder.h"

namespace torvex::adapters::recording {
namespace {

namespace fs = std::filesystem;

// Builds a Synthetic-mode session config from the four values the tests vary. The source id
// matters later: it is the source name reported for a clip saved without a label.
records::RecordingSessionConfig settings(std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                                         std::uint32_t buffer) {
  records::RecordingSessionConfig c;
  c.source_id = "synthetic://smoke";
  c.mode = records::BackendCaptureMode::Synthetic;
  c.target_fps = fps;
  c.resolution = {w, h};
  c.bitrate_mbps = 12;
  c.buffer_seconds = buffer;
  c.segment_seconds = 1;
  return c;
}

// Each row gives the session settings and the requested length, then the geometry expected from
// them. Row one: 1920x1080 at 60 fps becomes 640x360 at 30 fps, a row takes 640 * 3 = 1920 bytes
// and a frame 1920 * 360 = 691,200. Rows pad to a multiple of four, so width 3 needs 9 bytes and
// gets 12. A zero rate counts as 1 fps.
TEST(SyntheticGeometryTest, ReducesTheSettings) {
  struct Case {
    std::uint32_t w, h, fps, buffer, request;
    std::uint32_t width, height, rate, seconds, frames, stride, frame_size;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 60, 30, 20, 640, 360, 30, 20, 300, 1920, 691'200},
      {2, 2, 30, 30, 1, 2, 2, 30, 1, 30, 8, 16},
      {1, 0, 30, 30, 1, 2, 2, 30, 1, 30, 8, 16},
      {3, 2, 30, 30, 1, 3, 2, 30, 1, 30, 12, 24},
      {5, 3, 0, 30, 1, 5, 3, 1, 1, 1, 16, 48},
      // 0 s asks for 1 s; more than the buffer gets the buffer; never more
      // than ten seconds of frames.
      {640, 360, 30, 30, 0, 640, 360, 30, 1, 30, 1920, 691'200},
      {640, 360, 30, 4, 9, 640, 360, 30, 4, 120, 1920, 691'200},
      {640, 360, 30, 900, 900, 640, 360, 30, 900, 300, 1920, 691'200},
      {640, 360, 24, 0, 5, 640, 360, 24, 1, 24, 1920, 691'200},
  };
  for (const auto& c : cases) {
    auto g = synthetic_clip_geometry(settings(c.w, c.h, c.fps, c.buffer), c.request);
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.fps << " buffer " << c.buffer
                                    << " request " << c.request);
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.height, c.height);
    EXPECT_EQ(g.fps, c.rate);
    EXPECT_EQ(g.seconds, c.seconds);
    EXPECT_EQ(g.frame_count, c.frames);
    EXPECT_EQ(g.stride, c.stride);
    EXPECT_EQ(g.frame_size, c.frame_size);
    // The seconds field keeps the granted length, while the frames stop at ten seconds: 900 s at
    // 30 fps still gives 300 frames, so 10 s are written.
    EXPECT_EQ(g.written_seconds(), std::min(c.seconds, 10u));
  }
}

TEST(SyntheticFrameTest, PatternAndZeroPadding) {
  auto narrow = synthetic_frame(synthetic_clip_geometry(settings(2, 2, 30, 30), 1));
  // Two rows of (0,y,128)(1,y,128) and two zero bytes of padding each.
  const std::vector<std::uint8_t> expected = {0, 0, 128, 1, 0, 128, 0, 0,
                                              0, 1, 128, 1, 1, 128, 0, 0};
  EXPECT_EQ(narrow, expected);

  auto g = synthetic_clip_geometry(settings(1920, 1080, 60, 30), 20);
  auto frame = synthetic_frame(g);
  // Byte offset of the pixel at x 300, y 260. Both coordinates lie past 255 to pin the wrap: the
  // pattern repeats every 255, so 300 gives 45 and 260 gives 5. A wrap at 256 would give 44 and 4.
  const std::size_t at = 260 * g.stride + 300 * 3;
  EXPECT_EQ(frame[at], 45);
  EXPECT_EQ(frame[at + 1], 5);
  EXPECT_EQ(frame[at + 2], 128);
}

// Binary mode keeps the bytes and the length exact. A file that can't be opened reads as an empty
// string, which the size check in the layout test catches.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies four bytes in the host's order, so the checks match AVI's little-endian fields on a
// little-endian host. Nothing checks the range: the caller must know that `at + 4` lies inside the
// string.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint16_t u16_at(const std::string& b, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

class SyntheticFileTest : public library_testing::TempHome {};

TEST_F(SyntheticFileTest, LayoutOfASmallClip) {
  // 3x3 at 2 fps for 3 s: stride 12, frame size 36, six frames.
  auto g = synthetic_clip_geometry(settings(3, 3, 2, 30), 3);
  ASSERT_EQ(g.frame_count, 6u);
  const fs::path path = root() / "clip.avi";
  ASSERT_TRUE(write_synthetic_avi(path, g));
  const std::string b = read_all(path);

  // The first frame chunk starts at 224, so this check has to stop the test before the unchecked
  // header reads below.
  ASSERT_GE(b.size(), 224u);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  // A RIFF size leaves out its own tag and size field, eight bytes together.
  EXPECT_EQ(u32_at(b, 4), b.size() - 8);
  EXPECT_EQ(b.substr(8, 4), "AVI ");
  EXPECT_EQ(b.substr(12, 4), "LIST");
  // A list's size counts from its type name, here at 20, up to the next list at 212.
  EXPECT_EQ(u32_at(b, 16), 212u - 20u);
  EXPECT_EQ(b.substr(20, 8), "hdrlavih");
  EXPECT_EQ(u32_at(b, 28), 56u);
  // At 2 fps a frame lasts 500,000 microseconds and a second takes 2 * 36 = 72 bytes. The 16 is
  // the AVI flag for a file with an index; then come six frames, one stream, the 36-byte buffer
  // and the 3x3 size.
  const std::uint32_t main_header[14] = {500'000, 2 * 36, 0, 16, 6, 0, 1, 36, 3, 3, 0, 0, 0, 0};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(u32_at(b, 32 + 4 * i), main_header[i]) << "avih " << i;
  EXPECT_EQ(b.substr(88, 4), "LIST");
  EXPECT_EQ(u32_at(b, 92), 212u - 96u);
  EXPECT_EQ(b.substr(96, 8), "strlstrh");
  EXPECT_EQ(u32_at(b, 104), 56u);
  EXPECT_EQ(b.substr(108, 8), "vidsDIB ");
  EXPECT_EQ(u32_at(b, 128), 1u);   // scale
  EXPECT_EQ(u32_at(b, 132), 2u);   // rate
  EXPECT_EQ(u32_at(b, 140), 6u);   // length
  EXPECT_EQ(u32_at(b, 144), 36u);  // suggested buffer
  // All bits set is AVI's value for the default quality.
  EXPECT_EQ(u32_at(b, 148), 0xFFFFFFFFu);
  EXPECT_EQ(u16_at(b, 160), 3u);
  EXPECT_EQ(u16_at(b, 162), 3u);
  EXPECT_EQ(b.substr(164, 4), "strf");
  EXPECT_EQ(u32_at(b, 168), 40u);
  EXPECT_EQ(u32_at(b, 172), 40u);
  EXPECT_EQ(u16_at(b, 184), 1u);
  EXPECT_EQ(u16_at(b, 186), 24u);
  EXPECT_EQ(u32_at(b, 192), 36u);
  EXPECT_EQ(b.substr(212, 4), "LIST");
  // Each frame takes an 8-byte chunk header and 36 bytes of pixels, so the index starts at 224 + 6
  // * 44 = 488.
  const std::size_t idx1 = 224 + 6 * (8 + 36);
  EXPECT_EQ(u32_at(b, 216), idx1 - 220);
  EXPECT_EQ(b.substr(220, 4), "movi");
  const auto frame = synthetic_frame(g);
  // Every chunk holds the same picture; the clip doesn't move.
  for (std::uint32_t i = 0; i < 6; ++i) {
    const std::size_t chunk = 224 + i * 44;
    EXPECT_EQ(b.substr(chunk, 4), "00db");
    EXPECT_EQ(u32_at(b, chunk + 4), 36u);
    EXPECT_EQ(b.substr(chunk + 8, 36), std::string(frame.begin(), frame.end()));
  }
  EXPECT_EQ(b.substr(idx1, 4), "idx1");
  EXPECT_EQ(u32_at(b, idx1 + 4), 96u);
  for (std::uint32_t i = 0; i < 6; ++i) {
    const std::size_t e = idx1 + 8 + 16 * i;
    EXPECT_EQ(b.substr(e, 4), "00db");
    // The AVI key frame flag, set on each entry because every frame is stored whole.
    EXPECT_EQ(u32_at(b, e + 4), 16u);
    EXPECT_EQ(u32_at(b, e + 8), i * 44) << "offsets count from the byte after \"movi\"";
    EXPECT_EQ(u32_at(b, e + 12), 36u);
  }
  EXPECT_EQ(b.size(), idx1 + 8 + 96);
}

// The file holds the reduced picture, but the clip reports the session's own size and rate,
// 1920x1080 at 60. Only the duration and the byte count follow what was written.
TEST_F(SyntheticFileTest, RecorderReportsTheWrittenLength) {
  WgcDirectRecorder recorder(production_session_launcher());
  ASSERT_TRUE(recorder.start(settings(1920, 1080, 60, 30)));
  auto saved = recorder.save_clip({.source_label = "Smoke", .clip_seconds = 20});
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->local_path.parent_path(), default_clips_dir());
  EXPECT_EQ(saved->local_path.filename(), saved->id + ".avi");
  EXPECT_EQ(saved->id.size(), 36u);
  EXPECT_EQ(saved->id[14], '7') << "version 7";
  EXPECT_EQ(saved->title, "Synthetic local recording smoke clip");
  EXPECT_EQ(saved->segment_paths, std::vector<fs::path>{saved->local_path});
  EXPECT_EQ(saved->source_name, "Smoke");
  EXPECT_EQ(saved->codec, "DIB");
  EXPECT_EQ(saved->container, "AVI");
  EXPECT_EQ(saved->resolution, (records::VideoSize{1920, 1080}));
  EXPECT_EQ(saved->fps, 60u);
  EXPECT_EQ(saved->duration_seconds, 10u) << "300 frames at 30 fps";
  EXPECT_EQ(saved->size_bytes, fs::file_size(saved->local_path));
  // Headers, 300 chunks of 691,208 bytes, the index header and 300 entries of 16 bytes:
  // 207,367,432 bytes.
  EXPECT_EQ(saved->size_bytes, 224u + 300 * (8 + 691'200) + 8 + 4800);

  auto second = recorder.save_clip({.title = "Named", .clip_seconds = 0});
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, saved->id);
  EXPECT_EQ(second->title, "Named");
  EXPECT_EQ(second->source_name, "synthetic://smoke");
  EXPECT_EQ(second->duration_seconds, 1u);
}

TEST_F(SyntheticFileTest, AFileSizeLimitFailsTheSaveAndKeepsThePartialFile) {
  // The pipe carries the child's result text back, since the save runs in another process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The size limit is set in a child because a lowered hard limit would otherwise stay on the test
  // process and hit later tests.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with EFBIG, and the recorder can report it.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    WgcDirectRecorder recorder(production_session_launcher());
    std::string out = "no start";
    if (recorder.start(settings(1920, 1080, 60, 30))) {
      auto saved = recorder.save_clip({.clip_seconds = 20});
      out = saved ? "saved" : saved.error().display();
    }
    (void)::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  // Reading ends when no write end is open any more, so the parent has to close its own copy first
  // or this loop would never finish.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(text, "adapter failure: File too large (os error 27)");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(default_clips_dir())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  // The file stops exactly at the 1 MiB limit, far below the full clip's size.
  EXPECT_EQ(fs::file_size(files[0]), 1u << 20) << "the partial file stays";
}

}  // namespace
}  // namespace torvex::adapters::recording
