// The bounded re-encode on ffmpeg-made clips: the encode pass, the same-size
// retry, the top-band repair, audio edge cases and the platform failures,
// each leaving COM, Media Foundation and every stand-in object balanced.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/commands/cloud/share_transcode.h"
#include "core/src/log/log.h"
#include "platform/com/sim.h"
#include "platform/media_foundation/sim.h"
#include "platform/sim/fs.h"
#include "platform/win32/live_objects.h"

namespace torvex::commands::cloud::share_transcode {
namespace {

namespace fs = std::filesystem;
namespace mfsim = platform::sim::media_foundation;

std::string capture_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

// True only for exit status 0. An existing output is overwritten, and ffmpeg is kept from reading
// the test's own input.
bool ffmpeg(const std::string& args) {
  return std::system(("ffmpeg -nostdin -loglevel error -y " + args).c_str()) == 0;
}

// This format prints bare values, joined by "|" within a stream and with one line per stream, so
// expected texts look like "320|180\n".
std::string probe(const fs::path& file, const std::string& entries) {
  return capture_output("ffprobe -v error -show_entries " + entries + " -of compact=p=0:nk=1 '" +
                        file.string() + "'");
}

// Mean of the first 8 chroma rows of the first frame, as ffmpeg decodes it.
int top_chroma_mean(const fs::path& file, int width, int height) {
  const std::string raw = capture_output("ffmpeg -nostdin -loglevel error -i '" + file.string() +
                                         "' -frames:v 1 -pix_fmt nv12 -f rawvideo -");
  // In NV12 the luma plane comes first, then rows of interleaved chroma, each as wide as the
  // picture. For 320x180 chroma starts at byte 57600 and the 8 rows take 2560 bytes.
  const std::size_t start = static_cast<std::size_t>(width) * height;
  // -1 marks a decode that failed or gave too few bytes; no real mean can be negative.
  if (raw.size() < start + static_cast<std::size_t>(width) * 8) return -1;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * 8; ++i) {
    sum += static_cast<unsigned char>(raw[start + i]);
  }
  return static_cast<int>(sum / (static_cast<std::uint64_t>(width) * 8));
}

// How far the chroma of the first frame lies from grey on average: near the
// source's when the colour survives a re-encode at any size, 0 without it.
int colourfulness(const fs::path& file, int width, int height) {
  const std::string raw = capture_output("ffmpeg -nostdin -loglevel error -i '" + file.string() +
                                         "' -frames:v 1 -pix_fmt nv12 -f rawvideo -");
  const std::size_t start = static_cast<std::size_t>(width) * height;
  // Chroma takes half as many bytes as luma. Grey is 128 in both channels, so the distance is
  // summed without its sign and blue cannot cancel yellow.
  const std::size_t count = start / 2;
  if (raw.size() < start + count) return -1;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sum += static_cast<std::uint64_t>(std::abs(static_cast<unsigned char>(raw[start + i]) - 128));
  }
  return static_cast<int>(sum / count);
}

// What ffmpeg reports while decoding every frame; empty for a clean stream.
std::string decode_errors(const fs::path& file) {
  // ffmpeg reports errors on standard error, which the pipe would miss without the redirect.
  return capture_output("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>&1");
}

std::string decoded_frames(const fs::path& file) {
  // Counts by decoding the stream instead of trusting the number in the file's header.
  return probe(file, "stream=nb_read_frames -count_frames -select_streams v");
}

mfsim::Encoder h264(bool hardware) {
  mfsim::Encoder e;
  e.hardware = hardware;
  return e;
}

// Wraps each test in a balance check: SetUp notes how many platform objects live, and TearDown
// expects the same number again. Tests only set up scripts and need no cleanup of their own,
// except between blocks that share one test.
class ShareTranscodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("torvex-share-transcode-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Made on first use: ctest runs each test in a program of its own.
    const std::string sine = " -f lavfi -i sine=frequency=1000:sample_rate=48000 ";
    // Each recipe leaves out the output name, which request() appends. odd.mp4 passes through
    // yuv444p, because a crop to 321x181 needs chroma at full resolution. banded.mp4 zeroes both
    // chroma channels in the top 8 chroma rows, the same rows top_chroma_mean() reads.
    recipes_ = {
        {"small.mp4", "-f lavfi -i testsrc2=size=320x180:rate=30" + sine +
                          "-t 1 -c:v libx264 -preset ultrafast -c:a aac -ac 2 -shortest"},
        {"odd.mp4",
         "-f lavfi -i testsrc2=size=322x182:rate=30 -vf format=yuv444p,crop=321:181:0:0 "
         "-frames:v 10 -c:v libx264 -preset ultrafast"},
        {"silent.mp4",
         "-f lavfi -i testsrc2=size=320x180:rate=30 -frames:v 10 -c:v libx264 -preset ultrafast"},
        {"short_audio.mp4",
         "-f lavfi -i testsrc2=size=320x180:rate=30:duration=2 -f lavfi -i "
         "sine=frequency=1000:sample_rate=48000:duration=1 -c:v libx264 -preset ultrafast -c:a "
         "aac"},
        {"wide.mp4", "-f lavfi -i testsrc2=size=640x360:rate=30" + sine +
                         "-t 2 -c:v libx264 -preset ultrafast -c:a aac -ac 2 -shortest"},
        {"banded.mp4",
         "-f lavfi -i testsrc2=size=320x180:rate=30 -frames:v 5 -vf "
         "\"format=yuv420p,geq=lum='lum(X,Y)':cb='if(lt(Y,8),0,cb(X,Y))':cr='if(lt(Y,8),0,"
         "cr(X,Y))'\" -c:v libx264 -preset ultrafast"},
    };
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    mfsim::reset();
    platform::sim::com::reset();
    platform::sim::fs::reset();
    // One hardware and one software encoder by default; tests that need a missing or misbehaving
    // one replace the whole list.
    mfsim::set_encoders({h264(true), h264(false)});
    objects_ = platform::win32::live_object_count();
  }
  void TearDown() override {
    // Compared with the count from SetUp, not with zero. The checks come before the resets, which
    // would wipe the very counters being read.
    EXPECT_EQ(platform::win32::live_object_count(), objects_);
    EXPECT_EQ(mfsim::active_starts(), 0);
    EXPECT_EQ(platform::sim::com::unmatched_total(), 0);
    EXPECT_EQ(platform::sim::com::stray_uninitializations(), 0u);
    mfsim::reset();
    platform::sim::com::reset();
    platform::sim::fs::reset();
  }

  // Makes the clip only when it is not there yet, so tests in one program reuse it. A name without
  // a recipe is passed on as it is, which lets a test name a missing file or one it wrote itself.
  TranscodeRequest request(const std::string& input, const std::string& output) const {
    auto recipe = recipes_.find(input);
    if (recipe != recipes_.end() && !fs::exists(dir_ / input)) {
      EXPECT_TRUE(ffmpeg(recipe->second + " '" + (dir_ / input).string() + "'"))
          << "ffmpeg could not make " << input;
    }
    TranscodeRequest r;
    r.input = dir_ / input;
    r.output = dir_ / output;
    r.bitrate = 1'000'000;
    return r;
  }

  static fs::path dir_;
  static std::map<std::string, std::string> recipes_;
  std::int64_t objects_ = 0;
};

fs::path ShareTranscodeTest::dir_;
std::map<std::string, std::string> ShareTranscodeTest::recipes_;

TEST_F(ShareTranscodeTest, BitrateAboveThirtyTwoBitsFailsBeforeAnyPlatformCall) {
  TranscodeRequest r = request("small.mp4", "too_high.mp4");
  // 4294967296 is 2^32, the first value that no longer fits in 32 bits.
  r.bitrate = 4294967296ull;
  auto result = transcode(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "share bitrate is too high");
  EXPECT_FALSE(fs::exists(r.output));
  // No start of Media Foundation and no COM depth: the refusal has to come before anything that
  // would need undoing.
  EXPECT_EQ(mfsim::startup_calls(), 0u);
  EXPECT_EQ(platform::sim::com::depth(), 0);
}

TEST_F(ShareTranscodeTest, RefusedDownscaleOfAnOddSourceIsRetriedAtTheSourceSize) {
  mfsim::SinkWriterScript script;
  // 321x181 fits the bounds but rounds down to 320x180, and that already counts as scaling. The
  // writer refuses it, so the second pass keeps the source size.
  script.refuse_scaling = true;
  mfsim::set_sink_writer_script(script);
  log::Capture capture;
  TranscodeRequest r = request("odd.mp4", "odd_out.mp4");
  auto result = transcode(r);
  ASSERT_TRUE(result) << result.error();
  const char* retry =
      "Media Foundation share downscale failed; retrying same-resolution hardware transcode";
  EXPECT_EQ(capture.field(retry, "source_width"), "321");
  EXPECT_EQ(capture.field(retry, "source_height"), "181");
  EXPECT_EQ(capture.field(retry, "target_width"), "320");
  EXPECT_EQ(capture.field(retry, "target_height"), "180");
  // 4:2:0 H.264 cannot crop a single line or column: the odd picture is
  // padded by one.
  EXPECT_EQ(probe(r.output, "stream=width,height"), "322|182\n");
}

TEST_F(ShareTranscodeTest, FailingSourceLargerThanTheBoundsRunsOnePass) {
  mfsim::Encoder failing = h264(true);
  failing.script.fail_encode = true;
  // Only a failing hardware encoder is offered, so the pass cannot succeed by any other route.
  mfsim::set_encoders({failing});
  log::Capture capture;
  TranscodeRequest r = request("small.mp4", "failing.mp4");
  // The 320x180 source exceeds 160x90. A retry at the source size would break the bounds, so the
  // first failure has to be final.
  r.long_bound = 160;
  r.short_bound = 90;
  auto result = transcode(r);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Media Foundation share compression failed: "))
      << result.error();
  // The missing retry line is the proof of a single pass; the error text would be the same after
  // two.
  EXPECT_TRUE(capture
                  .find("Media Foundation share downscale failed; retrying same-resolution "
                        "hardware transcode")
                  .empty());
}

TEST_F(ShareTranscodeTest, GreenBandIsReplacedByASoftwareCopy) {
  // Only the hardware encoder spoils the top rows. The repair has a sound software encoder to turn
  // to, and its copy has to take the place of the first output.
  mfsim::Encoder banding = h264(true);
  banding.script.green_top_band = true;
  mfsim::set_encoders({banding, h264(false)});
  log::Capture capture;
  TranscodeRequest r = request("small.mp4", "band.mp4");
  ASSERT_TRUE(transcode(r));
  EXPECT_EQ(capture
                .find("share transcode top row looks corrupt (AMD AMF green bar?); trying a "
                      "software-encode copy")
                .size(),
            1u);
  // A green band pulls the mean towards 0. The tests use 24 as the dividing line: a repaired
  // picture lies at or above it, a banded one below.
  EXPECT_GE(top_chroma_mean(r.output, 320, 180), 24);
  // The copy is written beside the output first, so its name must be free again after the swap.
  EXPECT_FALSE(fs::exists(software_copy_path(r.output)));
}

// The repair is an extra: whatever stops it, transcode() still succeeds and the output keeps its
// band. The three blocks stop it at the encode, at the swap and before it begins.
TEST_F(ShareTranscodeTest, FailedRepairsKeepTheHardwareOutput) {
  mfsim::Encoder banding = h264(true);
  banding.script.green_top_band = true;
  mfsim::Encoder failing = h264(false);
  failing.script.fail_encode = true;
  {
    // The software pass fails.
    mfsim::set_encoders({banding, failing});
    log::Capture capture;
    TranscodeRequest r = request("small.mp4", "sw_fails.mp4");
    ASSERT_TRUE(transcode(r));
    EXPECT_TRUE(capture.field(
        "software-encode fallback failed; keeping the hardware output (valid on NVIDIA/Intel)",
        "error"));
    EXPECT_LT(top_chroma_mean(r.output, 320, 180), 24);
    EXPECT_FALSE(fs::exists(software_copy_path(r.output)));
  }
  {
    // The swap fails.
    mfsim::set_encoders({banding, h264(false)});
    // Encoding the copy works here and only moving it over the output fails, so the finished copy
    // has to be deleted.
    platform::sim::fs::fail_at(platform::sim::fs::Point::Move, EACCES);
    log::Capture capture;
    TranscodeRequest r = request("small.mp4", "swap_fails.mp4");
    ASSERT_TRUE(transcode(r));
    EXPECT_TRUE(
        capture.field("could not swap in software-encode copy; keeping hardware output", "error"));
    EXPECT_LT(top_chroma_mean(r.output, 320, 180), 24);
    EXPECT_FALSE(fs::exists(software_copy_path(r.output)));
    // The failing move would otherwise still be set in the next block.
    platform::sim::fs::reset();
  }
  {
    // The source carries the band itself.
    mfsim::set_encoders({banding, h264(false)});
    log::Capture capture;
    TranscodeRequest r = request("banded.mp4", "source_band.mp4");
    ASSERT_TRUE(transcode(r));
    // The source is examined before any software pass. A band already in the source would survive
    // the copy, so the pass is skipped; the two log checks prove both halves.
    EXPECT_EQ(capture
                  .find("share transcode top row is corrupt but the source already carries the "
                        "band; a software re-encode cannot remove it, keeping the hardware output")
                  .size(),
              1u);
    EXPECT_TRUE(capture
                    .find("share transcode top row looks corrupt (AMD AMF green bar?); trying "
                          "a software-encode copy")
                    .empty());
  }
}

TEST_F(ShareTranscodeTest, AudioEdgeCases) {
  {
    TranscodeRequest r = request("silent.mp4", "silent_out.mp4");
    ASSERT_TRUE(transcode(r));
    // A single line means that no empty audio track was added.
    EXPECT_EQ(probe(r.output, "stream=codec_type"), "video\n");
  }
  {
    // Audio ending a second early must not cut the video.
    TranscodeRequest r = request("short_audio.mp4", "short_audio_out.mp4");
    ASSERT_TRUE(transcode(r));
    // Only the video stream is measured, 2 s against 1 s of audio. One frame at 30 fps is the
    // permitted difference, plus a little for rounding in the printed numbers.
    const double source = std::stod(probe(r.input, "stream=duration -select_streams v"));
    const double output = std::stod(probe(r.output, "stream=duration -select_streams v"));
    EXPECT_NEAR(output, source, 1.0 / 30 + 1e-6);
  }
  {
    mfsim::SourceReaderScript script;
    // Media Foundation counts time in units of 100 ns, so this puts a gap a third of a second into
    // the stream.
    script.stream_tick_at = 3'333'333;
    mfsim::set_source_reader_script(script);
    TranscodeRequest r = request("small.mp4", "tick_out.mp4");
    ASSERT_TRUE(transcode(r));
    auto ticks = mfsim::stream_ticks_sent();
    // The gap must be passed on to the writer exactly once, for stream 0 and no earlier than it
    // occurred.
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].first, 0u);
    EXPECT_GE(ticks[0].second, 3'333'333);
  }
}

TEST_F(ShareTranscodeTest, PlatformStartFailures) {
  {
    // Applies to the next call only, so nothing has to be cleared before the following block.
    platform::sim::com::fail_next(platform::win32::hresult(0x8001010E));
    auto result = transcode(request("small.mp4", "com.mp4"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("failed to initialize COM for share compression: "))
        << result.error();
    // COM comes first; when it fails, Media Foundation must not be started at all.
    EXPECT_EQ(mfsim::startup_calls(), 0u);
  }
  {
    // This failure stays set until it is cleared, unlike the COM one. Here COM is already up and
    // has to be closed again, which TearDown verifies.
    mfsim::fail_at(mfsim::Point::Startup, platform::win32::hresult(0xC00D36E3));
    auto result = transcode(request("small.mp4", "mf.mp4"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(
        result.error().starts_with("failed to initialize Media Foundation for share compression: "))
        << result.error();
    mfsim::clear(mfsim::Point::Startup);
  }
  {
    // A failing shutdown is absorbed.
    mfsim::fail_at(mfsim::Point::Shutdown, platform::win32::kEFail);
    // By then the file is finished, so a failed shutdown must not turn a good result into an
    // error.
    EXPECT_TRUE(transcode(request("silent.mp4", "shutdown.mp4")));
    mfsim::clear(mfsim::Point::Shutdown);
  }
  {
    // Fails after both platform starts have succeeded, so both have to be undone on this error
    // path.
    mfsim::fail_at(mfsim::Point::CreateSourceReader, platform::win32::hresult(0xC00D36C4));
    auto result = transcode(request("small.mp4", "reader.mp4"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Media Foundation share compression failed: "));
    mfsim::clear(mfsim::Point::CreateSourceReader);
  }
}

TEST_F(ShareTranscodeTest, OutputDecodesCleanWithEveryFrameAndItsColour) {
  struct Case {
    const char* output;
    std::uint32_t long_bound, short_bound;
    int width, height;
  };
  // The source is 640x360. The first row forces a scale by one half; the second has room to spare,
  // and the picture must not grow into it.
  const Case cases[] = {
      {"scaled.mp4", 320, 180, 320, 180},
      {"same_size.mp4", 1920, 1080, 640, 360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    TranscodeRequest r = request("wide.mp4", c.output);
    r.long_bound = c.long_bound;
    r.short_bound = c.short_bound;
    auto result = run_share_compression(r);
    ASSERT_TRUE(result) << result.error();
    // The result is the frame rate, not a frame count: two seconds at 30 fps hold about 60 frames.
    EXPECT_EQ(*result, 30u);
    EXPECT_EQ(probe(r.output, "stream=width,height -select_streams v"),
              std::to_string(c.width) + "|" + std::to_string(c.height) + "\n");
    EXPECT_EQ(decode_errors(r.output), "");
    // Equal counts show that no frame was dropped at the start or lost when the encoder was
    // drained at the end.
    EXPECT_EQ(decoded_frames(r.output), decoded_frames(r.input));
    EXPECT_EQ(probe(r.output, "stream=codec_name"), "h264\naac\n");
    // The mean distance from grey hardly depends on picture size, so the scaled output can be
    // compared with the larger source. Lost chroma would give about 0.
    EXPECT_NEAR(colourfulness(r.output, c.width, c.height), colourfulness(r.input, 640, 360), 4);
  }
}

TEST_F(ShareTranscodeTest, FailuresWhileSamplesAreInFlightEndTheReencode) {
  {
    // The reader fails part way, with frames still queued for the encoder.
    mfsim::SourceReaderScript script;
    // Well inside a clip of two seconds, so samples have been read but the stream has not ended.
    script.read_error_at = 20;
    mfsim::set_source_reader_script(script);
    auto result = transcode(request("wide.mp4", "read_fails.mp4"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Media Foundation share compression failed: "))
        << result.error();
    // Back to a reader without errors; the next block needs the failure to come from writing.
    mfsim::set_source_reader_script({});
  }
  {
    // The disk fills while the encoder writes behind the reader.
    TranscodeRequest r = request("wide.mp4", "disk_full.mp4");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // 64 KiB stops the output part way. Only the soft limit is lowered, since a process may raise
    // that again up to the hard one.
    small.rlim_cur = 64 * 1024;
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with an error that the code can report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = transcode(r);
    // Limit and signal are restored before the first ASSERT, which returns at once on failure and
    // would leave both changed for the rest of the program.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Media Foundation share compression failed: "))
        << result.error();
    // 0x80070070 is the HRESULT for a full disk; the cause has to survive the way from the writing
    // side to the caller.
    EXPECT_NE(result.error().find("0x80070070"), std::string::npos) << result.error();
  }
}

TEST_F(ShareTranscodeTest, FaststartFailureLeavesTheReencodedFile) {
  TranscodeRequest r = request("silent.mp4", "fs_out.mp4");
  // A directory under the temporary file's name keeps the rewrite from creating that file.
  fs::create_directories(dir_ / "fs_out.mp4.faststart.tmp");
  auto result = run_share_compression(r);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("share compression faststart rewrite failed: "))
      << result.error();
  // The rewrite works on a file that is already complete. Its failure is reported, but the
  // re-encoded file stays.
  EXPECT_TRUE(fs::exists(r.output));
  EXPECT_GT(fs::file_size(r.output), 0u);
}

TEST_F(ShareTranscodeTest, TwoReencodesOnTwoThreads) {
  std::expected<std::uint32_t, std::string> first = 0, second = 0;
  // The threads use different inputs and outputs. request() may create the clip, so sharing one
  // input could have two ffmpeg runs writing the same file.
  std::thread a([&] { first = transcode(request("small.mp4", "thread_a.mp4")); });
  std::thread b([&] { second = transcode(request("silent.mp4", "thread_b.mp4")); });
  a.join();
  b.join();
  // Both results are read only after the joins, which order the threads' writes before these
  // reads.
  EXPECT_TRUE(first) << first.error();
  EXPECT_TRUE(second) << second.error();
}

TEST_F(ShareTranscodeTest, BadInputsFailWithThePlatformText) {
  const std::string d = dir_.string();
  {
    std::ofstream(dir_ / "manifest.json") << "{\"segments\": []}";
    std::ofstream corrupt(dir_ / "corrupt.mp4", std::ios::binary);
    std::ifstream good(request("small.mp4", "unused.mp4").input, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(good)), {});
    // The block ends right after this write, which flushes and closes the file before transcode()
    // reads it.
    corrupt << bytes.substr(0, bytes.size() / 3);
  }
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x64:rate=10 -frames:v 5 -c:v mjpeg " + d +
                     "/synthetic.avi"));
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=sample_rate=48000 -t 1 -c:a aac " + d + "/audio_only.mp4"));
  // None of these names has a recipe, so request() leaves them alone. They stand for text instead
  // of media, an unsupported video codec, no video stream and no file.
  for (const char* input : {"manifest.json", "synthetic.avi", "audio_only.mp4", "missing.mp4"}) {
    auto result = transcode(request(input, "bad_out.mp4"));
    ASSERT_FALSE(result) << input;
    EXPECT_TRUE(result.error().starts_with("Media Foundation share compression failed: "))
        << input << ": " << result.error();
  }
  // A truncated file may still decode part way; it must not crash or hang.
  (void)transcode(request("corrupt.mp4", "bad_out.mp4"));
}

}  // namespace
}  // namespace torvex::commands::cloud::share_transcode
