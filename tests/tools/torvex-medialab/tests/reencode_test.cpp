// torvex-medialab reencode as a separate program on ffmpeg-made clips,
// checked with ffprobe: the bounded profile from a 1440p60 source, HEVC and
// 44.1 kHz mono sources, and the memory a long clip needs.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/torvex-medialab/tests/medialab_run.h"

namespace {

namespace fs = std::filesystem;

using torvex::medialab_testing::run;
const std::string kReencodeTool = torvex::medialab_testing::medialab_path();

// Fails on any ffmpeg error; `args` goes through the shell, so it must already be quoted where
// needed.
bool make_clip(const std::string& args) {
  return std::system(("ffmpeg -nostdin -loglevel error -y " + args).c_str()) == 0;
}

// One line for each stream, with fields in ffprobe's own order; the tests search for joined
// fields, so that order matters to them.
std::string streams_of(const fs::path& file) {
  return run("ffprobe -v error -show_entries "
             "stream=codec_name,profile,width,height,nb_frames,channels,sample_rate -of "
             "compact=p=0 '" +
             file.string() + "'")
      .out;
}

// Top-level box types of an MP4 file, in order.
std::vector<std::string> top_level_boxes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> boxes;
  std::array<unsigned char, 8> head{};
  while (in.read(reinterpret_cast<char*>(head.data()), 8)) {
    // The first four bytes are the box size, highest byte first, and the next four its type.
    // Widening the first byte before the shift keeps sizes of 2 GiB and more from overflowing an
    // int.
    std::uint64_t size =
        (std::uint64_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    boxes.emplace_back(reinterpret_cast<char*>(head.data()) + 4, 4);
    // Sizes 0 and 1 are special in MP4 (up to the end of the file, and a 64-bit size that
    // follows), so the walk ends there with the type already noted.
    if (size < 8) break;
    // The size counts its own 8-byte header: for a 32-byte box, 24 bytes are left to skip. Past
    // the end of the file the next read fails and ends the loop.
    in.seekg(static_cast<std::streamoff>(size - 8), std::ios::cur);
  }
  return boxes;
}

class Reencode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("torvex-reencode-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static fs::path dir_;
};

fs::path Reencode::dir_;

TEST_F(Reencode, SourcesToTheBoundedProfile) {
  const std::string d = dir_.string();
  ASSERT_TRUE(make_clip(
      "-f lavfi -i testsrc2=size=2560x1440:rate=60:duration=2 -f lavfi -i "
      "sine=frequency=1000:sample_rate=48000:duration=2 -c:v libx264 -preset ultrafast -c:a aac "
      "-ac 2 " +
      d + "/big.mp4"));
  ASSERT_TRUE(make_clip(
      "-f lavfi -i testsrc2=size=640x360:rate=30:duration=1 -f lavfi -i "
      "sine=frequency=440:sample_rate=44100:duration=1 -c:v libx265 -x265-params log-level=error "
      "-preset ultrafast -c:a aac -ac 1 " +
      d + "/hevc.mp4"));

  // The log goes to a file because run keeps standard output only, which must hold the frame rate
  // and nothing else.
  auto big = run(kReencodeTool + " reencode " + d + "/big.mp4 " + d +
                 "/big_out.mp4 --bitrate 8000000 2>" + d + "/big.log");
  ASSERT_EQ(big.status, 0);
  EXPECT_EQ(big.out, "60\n");
  const std::string streams = streams_of(dir_ / "big_out.mp4");
  // 2560x1440 shrinks to the default bounds of 1920 and 1080 with its shape kept, and 2 seconds at
  // 60 fps stay 120 frames, so none is dropped or doubled.
  EXPECT_NE(streams.find("codec_name=h264|profile=High|width=1920|height=1080|nb_frames=120"),
            std::string::npos)
      << streams;
  EXPECT_NE(streams.find("codec_name=aac|profile=LC|sample_rate=48000|channels=2"),
            std::string::npos)
      << streams;
  auto boxes = top_level_boxes(dir_ / "big_out.mp4");
  ASSERT_GE(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], "ftyp");
  // With moov ahead of the media data, a player can start before the whole file has arrived.
  EXPECT_EQ(boxes[1], "moov");
  std::ifstream log(dir_ / "big.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("bounded transcode frame rate"), std::string::npos) << text;
  EXPECT_NE(text.find("target_fps=60"), std::string::npos) << text;

  auto hevc = run(kReencodeTool + " reencode " + d + "/hevc.mp4 " + d +
                  "/hevc_out.mp4 --bitrate 2000000 2>/dev/null");
  ASSERT_EQ(hevc.status, 0);
  EXPECT_EQ(hevc.out, "30\n");
  const std::string hevc_streams = streams_of(dir_ / "hevc_out.mp4");
  // Already inside the bounds, so the size stays 640x360 and is not scaled up; only the codec
  // changes. The audio keeps its rate and single channel too.
  EXPECT_NE(hevc_streams.find("codec_name=h264|profile=High|width=640|height=360|nb_frames=30"),
            std::string::npos)
      << hevc_streams;
  EXPECT_NE(hevc_streams.find("sample_rate=44100|channels=1"), std::string::npos) << hevc_streams;

  // 4294967296 is 2^32, one more than 32 bits hold. The tool's parser accepts it, so the refusal
  // comes from the transcode with status 1, not from the usage text with status 2.
  auto too_high = run(kReencodeTool + " reencode " + d + "/hevc.mp4 " + d +
                      "/never.mp4 --bitrate 4294967296 2>&1");
  EXPECT_EQ(too_high.status, 1);
  EXPECT_EQ(too_high.out, "share bitrate is too high\n");
  // The refusal must come before the output is created, or leave nothing behind.
  EXPECT_FALSE(fs::exists(dir_ / "never.mp4"));
}

// Peak resident memory of one re-encode, in KiB, from a child of its own.
long reencode_peak_kib(const std::string& input, const std::string& output) {
  // In a sanitizer build freed memory waits in AddressSanitizer's quarantine
  // (256 MB by default) before it is reused; a tiny one keeps the peak about
  // the tool's own buffers, since a long clip fills a quarantine that a short
  // one leaves part empty. Other builds ignore the variable.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string given = asan != nullptr ? asan : "";
  // A quarantine size given from outside is kept. Otherwise the setting is added to the options
  // already there and stays in this process's environment, where the child inherits it and the
  // second call finds it.
  if (given.find("quarantine_size_mb") == std::string::npos) {
    const std::string options = (given.empty() ? given : given + ":") + "quarantine_size_mb=1";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  }
  pid_t child = fork();
  if (child == 0) {
    // Sends both output streams of the tool to nowhere; this runs in the child, so the test's own
    // output is not affected.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(kReencodeTool.c_str(), kReencodeTool.c_str(), "reencode", input.c_str(), output.c_str(),
          "--bitrate", "1000000", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffered output copied from
    // the test process, and the non-zero status makes the parent return -1.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, while getrusage would mix in the ffmpeg runs waited
  // for earlier.
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  // Linux counts ru_maxrss in KiB.
  return usage.ru_maxrss;
}

TEST_F(Reencode, LongClipNeedsNoMoreMemoryThanAShortOne) {
  const std::string d = dir_.string();
  // Same picture size and rate, eight times the length, so a buffer that grows with the clip shows
  // up in the difference.
  for (int seconds : {3, 24}) {
    ASSERT_TRUE(make_clip(
        "-f lavfi -i testsrc2=size=640x360:rate=30:duration=" + std::to_string(seconds) +
        " -f lavfi -i sine=sample_rate=48000:duration=" + std::to_string(seconds) +
        " -c:v libx264 -preset ultrafast -c:a aac " + d + "/m" + std::to_string(seconds) + ".mp4"));
  }
  const long short_peak = reencode_peak_kib(d + "/m3.mp4", d + "/m3_out.mp4");
  const long long_peak = reencode_peak_kib(d + "/m24.mp4", d + "/m24_out.mp4");
  // A failed run returns -1, and two of those would pass the comparison below with a difference of
  // 0.
  ASSERT_GT(short_peak, 0);
  ASSERT_GT(long_peak, 0);
  // The limit is 16 MiB in KiB. The values are signed, so a long clip that happens to need less
  // gives a negative difference and passes.
  EXPECT_LT(long_peak - short_peak, 16 * 1024) << short_peak << " KiB, then " << long_peak;
}

}  // namespace
