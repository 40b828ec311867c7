// Runs torvex-medialab as a separate program on streams ffmpeg makes and on
// simulated machines, as the outside checks do.

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/src/json/text_reader.h"
#include "core/src/json/value.h"
#include "platform/runtimes/sim.h"
#include "tests/tools/torvex-medialab/tests/medialab_run.h"

namespace {

namespace fs = std::filesystem;

using torvex::medialab_testing::run;
// Calling a function that holds a local static makes this independent of the order in which source
// files initialize their globals.
const std::string kMedialab = torvex::medialab_testing::medialab_path();

// Shares one folder of generated streams between all tests of the suite, since making them with
// ffmpeg is slow. Each test adds folders of its own below it, and the process id in the name keeps
// parallel test processes apart.
class Medialab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("torvex-medialab-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const std::string src =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=30 -frames:v 30 ";
    const std::string d = dir_.string();
    // The chain stops at the first failure, and a.h264 must come first because both filtered
    // copies are cut from it. In H.264, unit type 7 is the sequence parameter set and type 5 the
    // IDR slice, so each copy lacks exactly one thing the check asks for.
    ok_ =
        run(src + "-c:v libx264 -f h264 " + d + "/a.h264").status == 0 &&
        run("ffmpeg -nostdin -loglevel error -y -i " + d +
            "/a.h264 -c:v copy -bsf:v filter_units=remove_types=7 -f h264 " + d + "/nosps.h264")
                .status == 0 &&
        run("ffmpeg -nostdin -loglevel error -y -i " + d +
            "/a.h264 -c:v copy -bsf:v filter_units=remove_types=5 -f h264 " + d + "/noidr.h264")
                .status == 0 &&
        run(src + "-c:v libx265 -x265-params log-level=error -f hevc " + d + "/a.h265").status == 0;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  // Reports a failed suite setup in every test, before its body runs on streams that are not
  // there.
  void SetUp() override { ASSERT_TRUE(ok_) << "ffmpeg could not make the test streams"; }

  static fs::path dir_;
  static bool ok_;
};

fs::path Medialab::dir_;
bool Medialab::ok_ = false;

TEST_F(Medialab, StreamcheckOnEncoderOutput) {
  struct Case {
    const char* codec;
    const char* file;
    std::string out;
    int status;
  };
  // The last case gives an HEVC stream to the H.264 check: the codec comes from the option and not
  // from the file name, so no H.264 parameter sets are found.
  for (const auto& c : {Case{"h264", "a.h264", "ok\n", 0},
                        Case{"h264", "nosps.h264", "missing codec parameter sets\n", 1},
                        Case{"h264", "noidr.h264", "first video access unit is not an IDR\n", 1},
                        Case{"hevc", "a.h265", "ok\n", 0},
                        Case{"h264", "a.h265", "missing codec parameter sets\n", 1}}) {
    auto r = run(kMedialab + " streamcheck --codec " + c.codec + " " + (dir_ / c.file).string());
    EXPECT_EQ(r.out, c.out) << c.file;
    EXPECT_EQ(r.status, c.status) << c.file;
  }
  // The codec name is refused during parsing, so `x` need not exist; the next check has a valid
  // codec and gets the same status from the file that cannot be opened.
  EXPECT_EQ(run(kMedialab + " streamcheck --codec av1 x 2>/dev/null").status, 2);
  EXPECT_EQ(
      run(kMedialab + " streamcheck --codec h264 " + (dir_ / "absent").string() + " 2>/dev/null")
          .status,
      2);
}

// A library of a vendor runtime's name planted in the working folder and on
// the library search path is not what the probe loads.
TEST_F(Medialab, PlantedRuntimeOutsideTheRuntimeFolderIsNotLoaded) {
  const fs::path planted = dir_ / "planted";
  const fs::path runtime = dir_ / "runtime";
  // Left empty for the first probe, so the only copy of the library is the planted one.
  fs::create_directories(runtime);
  ASSERT_TRUE(torvex::platform::sim::runtimes::install(
      planted, {torvex::platform::sim::runtimes::Runtime::Amf}));
  // The `cd` and the variable affect only the shell started for this command, not the test
  // process.
  auto r = run("cd " + planted.string() + " && LD_LIBRARY_PATH=" + planted.string() + " " +
               kMedialab + " probe --adapter amd --runtime-dir " + runtime.string());
  ASSERT_EQ(r.status, 0) << r.out;
  auto entries = torvex::json::parse(r.out);
  ASSERT_TRUE(entries) << r.out;
  // The probe lists NVENC at index 0 and AMF at index 1; the name check below catches a changed
  // order.
  const auto& amf = entries->as_array()[1].as_object();
  EXPECT_EQ(amf.at("display_name").as_string(), "AMD AMF");
  const auto& notes = amf.at("notes").as_array();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].as_string(), "amfrt64.dll or AMFInit was not found");

  // The same library in the runtime folder is found.
  ASSERT_TRUE(torvex::platform::sim::runtimes::install(
      runtime, {torvex::platform::sim::runtimes::Runtime::Amf}));
  // The control run: with the library in the right folder the note changes, which shows that the
  // first result came from the location and not from an unusable library.
  r = run(kMedialab + " probe --adapter amd --runtime-dir " + runtime.string());
  entries = torvex::json::parse(r.out);
  ASSERT_TRUE(entries) << r.out;
  EXPECT_NE(entries->as_array()[1].as_object().at("notes").as_array()[0].as_string().find(
                "AMF runtime is present"),
            std::string::npos);
}

TEST_F(Medialab, ProbePrintsTheReleaseLineBeforeItsJson) {
  const fs::path runtime = dir_ / "nvenc-runtime";
  namespace simrt = torvex::platform::sim::runtimes;
  ASSERT_TRUE(simrt::install(runtime, {simrt::Runtime::Nvenc}));
  simrt::NvencScript script;
  // One codec only, which is what the count of supported codecs at the end is compared with.
  script.codecs = {"h264"};
  ASSERT_TRUE(simrt::write_nvenc_script(runtime, script));
  auto r = run(kMedialab + " probe --adapter nvidia --runtime-dir " + runtime.string());
  ASSERT_EQ(r.status, 0);
  const std::string line = "Dropping encoder, this should happen last\n";
  // Must hold before the text is cut at this length, as the rest alone is valid JSON.
  ASSERT_EQ(r.out.substr(0, line.size()), line);
  auto entries = torvex::json::parse(r.out.substr(line.size()));
  ASSERT_TRUE(entries) << r.out;
  const auto& nvenc = entries->as_array()[0].as_object();
  EXPECT_TRUE(nvenc.at("available").as_bool());
  EXPECT_EQ(nvenc.at("supported_codecs").as_array().size(), 1u);
}

// Simulated frames through the frame handler, the session encoder and the
// segment double: every segment written decodes, and the decoded frames add
// up to the frames the handler accepted.
TEST_F(Medialab, EncodedSegmentsDecodeAndAddUpToTheAcceptedFrames) {
  struct Case {
    const char* encoder;
    const char* storage;
  };
  for (const auto& c :
       {Case{"nvenc", "disk"}, Case{"nvenc", "ram"}, Case{"mf", "disk"}, Case{"mf", "ram"}}) {
    SCOPED_TRACE(std::string(c.encoder) + " " + c.storage);
    // A folder for each pair, so the count below never includes segments of another case.
    const fs::path out = dir_ / (std::string("encode-") + c.encoder + "-" + c.storage);
    // 300 frames at 60 a second are 5 simulated seconds, so 2-second segments must give more than
    // one file.
    auto r = run(kMedialab + " encode --encoder " + c.encoder + " --storage " + c.storage +
                 " --frames 300 --fps 60 --segment 2 --out " + out.string());
    ASSERT_EQ(r.status, 0) << r.out;
    auto at = r.out.rfind("accepted ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // "accepted " is 9 characters long, so the number starts at `at + 9`.
    const int accepted = std::atoi(r.out.c_str() + at + 9);
    // Frames arrive exactly at the target rate, so the pacing has no reason to drop one.
    EXPECT_EQ(accepted, 300);
    int decoded = 0;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(out)) {
      // `-count_frames` makes ffprobe decode the stream, so the number comes from real decoding
      // and not from a header.
      auto count =
          run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
              "stream=nb_read_frames -of csv=p=0 " +
              entry.path().string());
      ASSERT_EQ(count.status, 0) << entry.path();
      decoded += std::atoi(count.out.c_str());
      ++files;
    }
    EXPECT_EQ(decoded, accepted);
    EXPECT_GE(files, 2);
  }
  // Refused while the options are parsed, before a folder or device is made.
  EXPECT_EQ(run(kMedialab + " encode --encoder qsv --storage disk 2>/dev/null").status, 2);
}

}  // namespace
