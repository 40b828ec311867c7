// Speaker diarization against the stand-in library: the spans and speaker
// numbers made of its segments, the configuration it gets, and every object
// it makes given back on every path, a cancel included.

#include "app/src/commands/diarize/diarization.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/src/json/codec.h"
#include "core/src/json/value.h"
#include "platform/dynlib/dynlib.h"
#include "tests/support/jsonl_log.h"
#include "tests/support/temp_home.h"

namespace torvex::records {
// Readable failures: {start, end, speaker}.
void PrintTo(const SpeakerSegment& s, std::ostream* out) {
  *out << "{" << s.start_ms << ", " << s.end_ms << ", " << s.speaker << "}";
}
}  // namespace torvex::records

namespace torvex::commands::diarize {
namespace {

using records::SpeakerSegment;

// Brings the three JSON number kinds to double, so a logged 1, -1 or 0.85 can be compared in the
// same way.
double number_of(const json::Value& v) {
  const auto& n = v.as_number();
  if (n.type == json::Number::Type::PosInt) return static_cast<double>(n.u);
  if (n.type == json::Number::Type::NegInt) return static_cast<double>(n.i);
  return n.f;
}

std::string stub_path() {
  return std::string(TORVEX_BINARY_DIR) + "/tests/fakes/libtorvex_sherpa_stub.so";
}

// Runs the real diarization code against a scripted library. A test writes a script, calls `run`,
// and reads back from the stub's call log what the library was asked to do. The files for this
// live in a temporary home of the test's own.
class DiarizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Exported before the library is loaded and cleared again in TearDown, so the names do not
    // carry over into the next test.
    stub.export_names();
    auto loaded = load_diarizer_library(stub_path());
    // A fatal failure in SetUp keeps the test body from running with a null library.
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    library = std::move(*loaded);
  }
  void TearDown() override { stub.clear_names(); }
  // Every diarizer, result and segment list that was made was released.
  void expect_balanced() const {
    // The prefixes keep diarizer 1 apart from result 1 or segment list 1. Multisets also catch a
    // double release: it shows up as an extra entry, just as a leak shows up as a missing one.
    std::multiset<std::string> made, released;
    for (auto& c : stub.calls("create")) {
      // A failed creation is logged too, but it made nothing that could be released.
      if (c["ok"].as_bool()) made.insert("d" + c["id"].as_string());
    }
    for (auto& c : stub.calls("result")) made.insert("r" + c["id"].as_string());
    for (auto& c : stub.calls("segments")) made.insert("s" + c["id"].as_string());
    for (auto& c : stub.calls("destroy")) released.insert("d" + c["id"].as_string());
    for (auto& c : stub.calls("destroy_result")) released.insert("r" + c["id"].as_string());
    for (auto& c : stub.calls("destroy_segments")) released.insert("s" + c["id"].as_string());
    EXPECT_EQ(made, released);
  }
  // The samples are all zeros because the spans come from the script; only their number matters.
  std::expected<std::vector<SpeakerSegment>, std::string> run(
      std::optional<std::uint32_t> hint = std::nullopt, std::size_t samples = 16'000) {
    return diarize_speakers(library.get(), home.root() / "seg.onnx", home.root() / "emb.onnx",
                            std::vector<float>(samples, 0.0f), hint, cancel);
  }

  // The order of these members matters: `stub` is built from `home`, and destruction in reverse
  // unloads the library before the stub's files and the folder go.
  test_support::ScopedTempHome home{"torvex-diarize", false};
  test_support::StubFiles stub{home.root(), "TORVEX_SHERPA_STUB"};
  std::unique_ptr<DiarizerLibrary> library;
  // The flag is shared, so a test can set it while `run` is busy on another thread.
  caption_jobs::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(DiarizationTest, SpeakersAreRankedByTalkTimeAndNumbered) {
  // `segments` holds lines of start, end and cluster, in seconds; `want` holds milliseconds and
  // the speaker number after ranking.
  struct Row {
    const char* name;
    std::string segments;
    std::optional<std::uint32_t> hint;
    std::vector<SpeakerSegment> want;
  };
  // Clusters 7, 3 and 5 talk for 10,000, 5,000 and 1,500 ms. Without a hint the last is below
  // 2,000 ms and gets -1; with hint 3 that limit does not apply and it becomes speaker 2.
  const std::string three = "segment 0 10 7\nsegment 10 15 3\nsegment 15 16.5 5\n";
  // Some rows worked out: in the hint 2 row the totals are 4, 3, 5 and 1 s, so cluster 2 becomes
  // 0, cluster 0 becomes 1 and the others -1. In the row where talk adds up, cluster 1 has 1,000 +
  // 1,200 = 2,200 ms and is kept, while 1,500 ms is not. An end of 0.0625 s is 62.5 ms and gives
  // 63; 5e6 s is 5,000,000,000 ms, above the u32 limit of 4,294,967,295.
  const std::vector<Row> rows = {
      {"10 / 5 / 1.5 s without a hint",
       three,
       std::nullopt,
       {{0, 10'000, 0}, {10'000, 15'000, 1}, {15'000, 16'500, -1}}},
      {"hint 3 numbers the short speaker",
       three,
       3,
       {{0, 10'000, 0}, {10'000, 15'000, 1}, {15'000, 16'500, 2}}},
      {"hint 2 with four speakers",
       "segment 0 4 0\nsegment 4 7 1\nsegment 7 12 2\nsegment 12 13 3\n",
       2,
       {{0, 4'000, 1}, {4'000, 7'000, -1}, {7'000, 12'000, 0}, {12'000, 13'000, -1}}},
      {"five speakers above 2 s: the fifth is uncertain",
       "segment 0 3 0\nsegment 3 6.5 1\nsegment 6.5 10.5 2\nsegment 10.5 15 3\n"
       "segment 15 20 4\nsegment 20 21 -1\n",
       std::nullopt,
       {{0, 3'000, -1},
        {3'000, 6'500, 3},
        {6'500, 10'500, 2},
        {10'500, 15'000, 1},
        {15'000, 20'000, 0},
        {20'000, 21'000, -1}}},
      {"equal totals: the smaller cluster first",
       "segment 0 3 9\nsegment 3 6 2\n",
       std::nullopt,
       {{0, 3'000, 1}, {3'000, 6'000, 0}}},
      {"2,000 ms is numbered, 1,999 ms is not",
       "segment 0 2 4\nsegment 2 3.999 1\n",
       std::nullopt,
       {{0, 2'000, 0}, {2'000, 3'999, -1}}},
      {"talk adds up over a speaker's spans",
       "segment 0 1 1\nsegment 1 2.5 2\nsegment 3 4.2 1\n",
       std::nullopt,
       {{0, 1'000, 0}, {1'000, 2'500, -1}, {3'000, 4'200, 0}}},
      {"spans under 1 ms are dropped, a negative start begins at 0",
       "segment -0.5 0.0004 0\nsegment -0.25 2.5 0\nsegment 3 3.0004 0\n",
       std::nullopt,
       {{0, 2'500, 0}}},
      {"NaN is 0, a huge end saturates, 0.0625 s rounds away from zero",
       "segment nan 0.0625 1\nsegment 1 5e6 0\n",
       2,
       {{0, 63, 1}, {1'000, 4'294'967'295u, 0}}},
      {"equal starts keep their order",
       "segment 1 3 0\nsegment 1 2 1\n",
       2,
       {{1'000, 3'000, 0}, {1'000, 2'000, 1}}},
      {"silence", "", std::nullopt, {}},
      {"no result at all", "result null\n", 3, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new script also starts the call log afresh, so the balance check below covers this row's
    // run alone.
    stub.script(row.segments);
    auto spans = run(row.hint);
    // A fatal check, because reading the spans of a failed run is not allowed. It ends the whole
    // table, not just this row.
    ASSERT_TRUE(spans.has_value()) << spans.error();
    EXPECT_EQ(*spans, row.want);
    expect_balanced();
  }
}

TEST_F(DiarizationTest, TheJsonFormIsCompactInKeyOrder) {
  // The extremes of the record: the uncertain speaker must keep its sign, and the largest u32 must
  // come out as a plain integer.
  std::vector<SpeakerSegment> spans = {{0, 63, -1}, {1'000, 4'294'967'295u, 3}};
  EXPECT_EQ(json::to_text(spans).value(), R"([{"startMs":0,"endMs":63,"speaker":-1},)"
                                          R"({"startMs":1000,"endMs":4294967295,"speaker":3}])");
}

TEST_F(DiarizationTest, TheDiarizerGetsTheFixedSettingsAndAllSamples) {
  stub.script("segment 0 1 0\n");
  // 12,345 differs from the default of `run`, so the count checked below can only come from the
  // vector that was passed in.
  ASSERT_TRUE(run(std::nullopt, 12'345).has_value());
  auto create = stub.calls("create").at(0);
  EXPECT_EQ(create["segmentation"].as_string(), (home.root() / "seg.onnx").string());
  EXPECT_EQ(create["embedding"].as_string(), (home.root() / "emb.onnx").string());
  for (const char* key : {"segmentation_threads", "embedding_threads"}) {
    EXPECT_EQ(number_of(create[key]), 1) << key;
  }
  for (const char* key : {"segmentation_debug", "embedding_debug"}) {
    EXPECT_EQ(number_of(create[key]), 0) << key;
  }
  EXPECT_EQ(create["segmentation_provider"].as_string(), "cpu");
  EXPECT_EQ(create["embedding_provider"].as_string(), "cpu");
  // The cluster count is left open: `diarization_settings` takes no hint, so a hint can only act
  // later, when speakers are numbered.
  EXPECT_EQ(number_of(create["num_clusters"]), -1);
  // The setting is a float, and 0.85f widened to double is not equal to 0.85. The exact comparison
  // holds because the log carries the short decimal text; the same goes for 0.3 below.
  EXPECT_EQ(number_of(create["threshold"]), 0.85);
  EXPECT_EQ(number_of(create["min_duration_on"]), 0.3);
  EXPECT_EQ(number_of(create["min_duration_off"]), 0.5);
  auto process = stub.calls("process").at(0);
  EXPECT_EQ(number_of(process["samples"]), 12'345);
  // With no progress callback the library cannot be stopped midway, which is why a cancel is
  // noticed only after processing returns.
  EXPECT_FALSE(process["callback"].as_bool());
  EXPECT_FALSE(process["arg"].as_bool());
  expect_balanced();
}

TEST_F(DiarizationTest, FailuresAndCancelsReleaseEverything) {
  const std::string init_text(kInitFailedText);
  stub.script("create-fail\n");
  EXPECT_EQ(run().error(), init_text);
  // No diarizer came into being, so none may be destroyed.
  EXPECT_EQ(stub.calls("destroy").size(), 0u);

  // A null library gives the same text as a failed creation, so callers see one kind of
  // initialisation failure.
  EXPECT_EQ(diarize_speakers(nullptr, "a", "b", {0.0f}, std::nullopt, cancel).error(), init_text);

  stub.script("segment 0 1 0\n");
  // Set before the run starts: the flag has to be looked at before the library is asked to create
  // anything.
  cancel->store(true);
  EXPECT_EQ(run().error(), caption_jobs::kCancelledText);
  EXPECT_TRUE(stub.calls("create").empty()) << "created although cancelled before";
  cancel->store(false);

  // A cancel while the library processes is seen once processing returns.
  for (const char* text : {"hold\nsegment 0 3 0\n", "hold\n", "hold\nresult null\n"}) {
    SCOPED_TRACE(text);
    // The three scripts end processing with a span, with no spans and with a null result. The last
    // two would be successes with an empty list if there were no cancel, so the flag must be
    // looked at before the result is judged.
    stub.script(text);
    cancel->store(false);
    std::expected<std::vector<SpeakerSegment>, std::string> got;
    // `run` blocks until the gate file appears, so it needs a thread of its own.
    std::thread runner([&] { got = run(); });
    while (stub.calls("held").empty()) std::this_thread::yield();
    // The order is fixed: wait until the library is held, set the flag, then open the gate. With
    // the gate opened first, the run could finish before the flag was set.
    cancel->store(true);
    std::ofstream(stub.gate_path()) << "go";
    // `got` is written by the other thread and may be read only after the join.
    runner.join();
    EXPECT_EQ(got.error(), caption_jobs::kCancelledText);
    EXPECT_EQ(stub.calls("destroy").size(), 1u);
    expect_balanced();
  }
}

TEST(DiarizerLibraryLoad, AMissingLibraryOrEntryPointIsRefused) {
  auto absent = load_diarizer_library("/nonexistent/libnothing.so");
  ASSERT_FALSE(absent.has_value());
  // Only the prefix is compared, because the rest is the system loader's own wording.
  EXPECT_EQ(absent.error().rfind("could not load /nonexistent/libnothing.so: ", 0), 0u)
      << absent.error();
  // This library exists and loads but lacks the diarization symbols, so the failure comes from the
  // lookup. The name expected below is the first one that `load_diarizer_library` resolves.
  auto other = load_diarizer_library(std::string(TORVEX_BINARY_DIR) +
                                     "/tests/fakes/libtorvex_whisper_stub.so");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().rfind(
                "the diarization library has no SherpaOnnxCreateOfflineSpeakerDiarization: ", 0),
            0u)
      << other.error();
}

#if defined(__SANITIZE_ADDRESS__)
// These wrappers let the test below call the leak checker in any build; without the address
// sanitizer they do nothing.
void lsan_disable() { __lsan_disable(); }
void lsan_enable() { __lsan_enable(); }
#else
void lsan_disable() {}
void lsan_enable() {}
#endif

// The real library, as the build puts it in the runtime folder. Kept mapped
// to the end of the process: the engine's own start-up allocations are
// reachable only from its data, which an unload would take away.
const DiarizerLibrary& real_diarizer_library() {
  static const DiarizerLibrary* library = [] {
    auto loaded = load_diarizer_library("libsherpa-onnx-c-api.so");
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    // EXPECT_TRUE only records the failure, and without a library there is nothing the returned
    // reference could refer to.
    if (!loaded) std::abort();
    return loaded->release();
  }();
  return *library;
}

TEST(RealDiarizer, TheBuiltLibraryLoadsByItsDefaultNameWithEveryEntryPoint) {
  ::unsetenv("TORVEX_SHERPA_LIBRARY");
  // With the variable removed, the default name must come back even in builds that read it.
  EXPECT_EQ(diarizer_library_name(), "libsherpa-onnx-c-api.so");
  const auto& lib = real_diarizer_library();
  // This symbol is not one of the resolved entry points, so it is looked up directly. The offsets
  // noted in sherpa_api.h are stated for this version: after a library update, check them again
  // before changing the text here.
  auto version_entry = platform::dynlib::get_proc_address(lib.module, "SherpaOnnxGetVersionStr");
  ASSERT_TRUE(version_entry.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char* (*)()>(*version_entry)()), "1.13.8");
}

// Creation reads every path and text of our configuration: a field out of
// place would hand the library a wrong pointer here.
TEST(RealDiarizer, CreatingOnMissingOrUnreadableModelsFailsWithTheInitialisationText) {
  test_support::ScopedTempHome home("torvex-real-diarizer", false);
  const auto& lib = real_diarizer_library();
  const auto dir = home.root();
  // A directory with a model's name covers a path that exists but cannot be read as a file.
  std::filesystem::create_directory(dir / "folder.onnx");
  std::ofstream(dir / "garbage.onnx") << "not a model";
  std::ofstream(dir / "empty.onnx");
  struct Case {
    const char* segmentation;
    const char* embedding;
  };
  for (const Case& c :
       {Case{"absent-seg.onnx", "absent-emb.onnx"}, Case{"absent-seg.onnx", "garbage.onnx"},
        Case{"garbage.onnx", "absent-emb.onnx"}, Case{"empty.onnx", "empty.onnx"},
        Case{"folder.onnx", "folder.onnx"}}) {
    SCOPED_TRACE(std::string(c.segmentation) + " + " + c.embedding);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // When the runtime under it refuses a model, the library throws from the
    // middle of its creation and leaks its 8-byte handle: not ours to free.
    lsan_disable();
    auto got = diarize_speakers(&lib, dir / c.segmentation, dir / c.embedding,
                                std::vector<float>(16'000, 0.0f), std::nullopt, cancel);
    // Switched on again before the assertions, since a failing ASSERT returns at once and would
    // leave leak checking off for what follows.
    lsan_enable();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), kInitFailedText);
  }
}

}  // namespace
}  // namespace torvex::commands::diarize
