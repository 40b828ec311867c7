// Transcription against the stand-in recogniser: which sample ranges reach
// it, the words made of its tokens, the parameters it gets, its failures
// and cancellation, with every context and state freed.

#include "app/src/commands/transcribe/transcription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/src/json/codec.h"
#include "core/src/json/value.h"
#include "tests/support/jsonl_log.h"
#include "tests/support/temp_home.h"

namespace torvex::commands::transcribe {
namespace {

// The parser stores a number as unsigned, negative or floating, and only the member that matches
// the tag may be read. A float loses its fraction here, so 0.6 would become 0; thresholds go
// through real() instead.
std::int64_t num(const json::Value& v) {
  const auto& n = v.as_number();
  if (n.type == json::Number::Type::PosInt) return static_cast<std::int64_t>(n.u);
  if (n.type == json::Number::Type::NegInt) return n.i;
  return static_cast<std::int64_t>(n.f);
}

double real(const json::Value& v) {
  const auto& n = v.as_number();
  return n.type == json::Number::Type::Float ? n.f : static_cast<double>(num(v));
}

class TranscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TORVEX_WHISPER_LIBRARY",
             (std::string(TORVEX_BINARY_DIR) + "/tests/fakes/libtorvex_whisper_stub.so").c_str(),
             1);
    stub.export_names();
    stub.script("");
  }
  void TearDown() override {
    ::unsetenv("TORVEX_WHISPER_LIBRARY");
    stub.clear_names();
  }
  // Sample counts the recogniser was run on, in order.
  std::vector<std::int64_t> run_sizes() const {
    std::vector<std::int64_t> sizes;
    for (auto& call : stub.calls("full")) sizes.push_back(num(call["samples"]));
    return sizes;
  }
  // Every context and every state that was made was given back.
  void expect_all_freed() const {
    // Multisets keep repeats, so an id freed twice, or made twice and freed once, makes the
    // comparison fail. A state whose creation failed has nothing to give back and is left out by
    // its ok field.
    std::multiset<std::string> made, freed;
    for (auto& c : stub.calls("context")) made.insert(c["id"].as_string());
    for (auto& c : stub.calls("init_state")) {
      if (c["ok"].as_bool()) made.insert(c["id"].as_string());
    }
    for (auto& c : stub.calls("free")) freed.insert(c["id"].as_string());
    for (auto& c : stub.calls("free_state")) freed.insert(c["id"].as_string());
    EXPECT_EQ(made, freed);
  }

  // No test in this fixture writes model.bin: the path is only handed on, and the script decides
  // whether loading succeeds.
  std::expected<std::vector<records::WordStamp>, std::string> run(const std::vector<float>& pcm) {
    return transcribe_voiced_spans((home.root() / "model.bin").string(), pcm, cancel);
  }

  // Members are built in this order, and stub needs home.root(), so home must stay first. The flag
  // is atomic because helper threads set it while run() reads it.
  test_support::ScopedTempHome home{"torvex-transcribe", false};
  test_support::StubFiles stub{home.root(), "TORVEX_WHISPER_STUB"};
  std::atomic<bool> cancel{false};
};

std::vector<float> silence(std::size_t n) { return std::vector<float>(n, 0.0f); }

// The sign alternates from sample to sample while the magnitude stays at level, so each frame
// inside the burst is equally loud. The range is half open, and an end past the buffer is cut off.
void burst(std::vector<float>& pcm, std::size_t from, std::size_t to, float level = 0.5f) {
  for (std::size_t i = from; i < to && i < pcm.size(); ++i) pcm[i] = (i % 2 ? level : -level);
}

// Loudness is judged in frames of 320 samples, 20 ms at 16 kHz. Loud frames are joined across
// short gaps, then widened by 4,000 samples on each side within the buffer. Each row lists the
// sample counts the recogniser should be given, in order; an empty list means it is not run at
// all.
TEST_F(TranscriptionTest, VoicedSpansDecideWhatTheRecogniserHears) {
  struct Row {
    const char* name;
    std::vector<float> pcm;
    std::vector<std::int64_t> sizes;
  };
  std::vector<Row> rows;
  // One sample short of a frame: even loud input yields no span.
  rows.push_back({"319 samples", std::vector<float>(319, 0.5f), {}});
  rows.push_back({"320 of silence", silence(320), {}});
  // 16,010 samples are 50 whole frames and 10 samples over. The padding carries the span past the
  // last whole frame to the end of the buffer, so the tail is heard too.
  rows.push_back({"a constant tone is one span", std::vector<float>(16'010, 0.01f), {16'010}});
  {
    // Frames 10..19 loud: padded 4,000 each side, clamped at both ends.
    auto pcm = silence(8'000);
    // Padding would give -800 to 10,400, which is cut to 0 to 8,000, the whole buffer.
    burst(pcm, 3'200, 6'400);
    rows.push_back({"a burst clamped at both ends", pcm, {8'000}});
  }
  {
    auto pcm = silence(48'000);
    burst(pcm, 16'000, 19'200);
    rows.push_back({"a burst padded 4,000 each side", pcm, {3'200 + 8'000}});
  }
  {
    // Raw gap of 125 frames (40,000 samples) merges; 126 stays apart.
    auto pcm = silence(100'000);
    // From the first loud sample at 8,000 to the last end at 48,640 are 40,640 samples; 4,000 on
    // each side make 48,640.
    burst(pcm, 8'000, 8'320);
    burst(pcm, 8'320 + 40'000, 8'320 + 40'320);
    rows.push_back({"a raw gap of 125 frames merges", pcm, {4'000 + 40'640 + 4'000}});
    pcm = silence(100'000);
    burst(pcm, 8'000, 8'320);
    // One more silent frame gives two spans of 320 + 8,000 = 8,320 samples each. The gap is
    // measured before padding, 40,320 samples here; after padding only 32,320 lie between the
    // spans.
    burst(pcm, 8'320 + 40'320, 8'320 + 40'640);
    rows.push_back({"a raw gap of 126 frames stays apart", pcm, {8'320, 8'320}});
  }
  stub.script("run\n");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Calls are counted from the log, so each row starts without the entries of the row before.
    std::filesystem::remove(stub.log_path());
    auto words = run(row.pcm);
    ASSERT_TRUE(words.has_value()) << words.error();
    EXPECT_TRUE(words->empty());
    EXPECT_EQ(run_sizes(), row.sizes);
    // Without a voiced span the library's init must not be reached, which spares the cost of
    // loading a model for silence.
    if (row.sizes.empty()) {
      EXPECT_TRUE(stub.calls("init").empty()) << "the model was loaded";
    }
    expect_all_freed();
  }
}

TEST_F(TranscriptionTest, TokensBecomeWordsWithSpanTimes) {
  // Frames 164..187 loud: the span starts 4,000 samples earlier, at
  // 48,480 (3,030 ms), and the recogniser's times count from there.
  auto pcm = silence(120'000);
  burst(pcm, 52'480, 60'160);
  stub.script(
      "run\n"
      "segment\n"
      "token\t[_BEG_]\t0\t0\n"
      "token\t Hel\t150\t170\n"
      "token\tlo\t170\t190\n"
      "segment\n"
      "token\t,\t190\t195\n"
      "token\t [BLANK_AUDIO]\t195\t300\n"
      "token\t world\t-5\t99999999999\n"
      "token\t   \t1\t2\n");
  auto words = run(pcm);
  ASSERT_TRUE(words.has_value()) << words.error();
  // Token times count in units of 10 ms from the start of the span: 3,030 + 150 * 10 = 4,530, and
  // the comma ends at 3,030 + 195 * 10 = 4,980. A negative start is raised to 0, giving 3,030, and
  // an end too large for 32 bits stops at 4,294,967,295. The bracketed markers and the blank token
  // leave no word.
  EXPECT_EQ(json::to_text(*words).value(),
            R"([{"text":"Hello,","startMs":4530,"endMs":4980},)"
            R"({"text":"world","startMs":3030,"endMs":4294967295}])");
  ASSERT_EQ(stub.calls("full").size(), 1u);
  auto params = stub.calls("full")[0];
  EXPECT_EQ(num(params["samples"]), 60'160 + 4'000 - 48'480);
  EXPECT_EQ(params["language"].as_string(), "en");
  EXPECT_EQ(num(params["best_of"]), 1);
  EXPECT_TRUE(params["token_timestamps"].as_bool());
  EXPECT_TRUE(params["suppress_nst"].as_bool());
  EXPECT_FALSE(params["translate"].as_bool());
  EXPECT_FALSE(params["print"].as_bool());
  EXPECT_EQ(num(params["strategy"]), 0);
  EXPECT_EQ(real(params["no_speech_thold"]), 0.6);
  EXPECT_EQ(num(params["threads"]), recogniser_threads(available_processors()));
  auto init = stub.calls("init").at(0);
  EXPECT_FALSE(init["use_gpu"].as_bool());
  EXPECT_FALSE(init["flash_attn"].as_bool());
  EXPECT_FALSE(init["dtw"].as_bool());
  expect_all_freed();
}

TEST(AssembleSpanWords, PunctuationJoinsTheWordBeforeIt) {
  std::vector<std::vector<TokenPiece>> segments = {
      {{" Hel", 150, 160}, {"lo", 160, 170}, {",", 170, 175}, {" world", 180, 200}},
      {{std::nullopt, 1, 2}, {"\xff\xfe", 1, 2}, {"[_TT_150]", 1, 2}, {"!", 150, 210}}};
  // The span starts at 3,000 ms, so 150 becomes 4,500. Missing text, invalid UTF-8 and bracketed
  // markers are skipped, and the exclamation mark still joins "world" across the segment border.
  // It moves the end to 3,000 + 2,100 = 5,100 and leaves the start alone. In the second check the
  // end, 3, lies before the start, 7, and is raised to it.
  EXPECT_EQ(json::to_text(assemble_span_words(segments, 3'000)).value(),
            R"([{"text":"Hello,","startMs":4500,"endMs":4750},)"
            R"({"text":"world!","startMs":4800,"endMs":5100}])");
  // The first token of a span starts a word even without a space.
  EXPECT_EQ(json::to_text(assemble_span_words({{{"x", 7, 3}}}, 0)).value(),
            R"([{"text":"x","startMs":70,"endMs":70}])");
}

// The count is the processors less one, held between 1 and 8: 1 gives 1, 9 gives 8, 16 still gives
// 8. When the number is unknown, 4 is used.
TEST(RecogniserThreads, LeaveOneProcessorFreeUpToEight) {
  struct Row {
    std::optional<long> processors;
    int threads;
  };
  for (auto [p, want] : {Row{1, 1}, Row{2, 1}, Row{9, 8}, Row{16, 8}, Row{std::nullopt, 4}}) {
    EXPECT_EQ(recogniser_threads(p), want) << (p ? std::to_string(*p) : "unknown");
  }
}

TEST_F(TranscriptionTest, RecogniserFailuresAreReportedAndEverythingIsFreed) {
  auto pcm = silence(32'000);
  burst(pcm, 8'000, 16'000);
  struct Row {
    const char* script;
    std::string prefix;
  };
  // The rows fail one stage later each time: loading, making the state, running. What the earlier
  // stages made must be freed each time.
  for (const auto& row : {Row{"load-fail\n", "failed to load whisper model: "},
                          Row{"state-fail\n", "failed to create whisper state: "},
                          Row{"run fail\n", "whisper transcription failed: "}}) {
    SCOPED_TRACE(row.script);
    stub.script(row.script);
    auto words = run(pcm);
    ASSERT_FALSE(words.has_value());
    EXPECT_TRUE(words.error().starts_with(row.prefix)) << words.error();
    expect_all_freed();
  }
  ::setenv("TORVEX_WHISPER_LIBRARY", (home.root() / "absent.so").c_str(), 1);
  auto absent = run(pcm);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().starts_with("failed to load whisper model: ")) << absent.error();
  // A library without the entry points.
  ::setenv("TORVEX_WHISPER_LIBRARY", "/lib/x86_64-linux-gnu/libm.so.6", 1);
  // The maths library loads without trouble but has none of the entry points, so the failure comes
  // from the lookup by name, and the message must say which name was not found.
  auto lacking = run(pcm);
  ASSERT_FALSE(lacking.has_value());
  EXPECT_TRUE(lacking.error().starts_with("failed to load whisper model: ")) << lacking.error();
  EXPECT_NE(lacking.error().find("whisper_init_from_file_with_params_no_state"), std::string::npos);
}

TEST_F(TranscriptionTest, CancelStopsARunningSpanOrTheNextOne) {
  auto pcm = silence(200'000);
  burst(pcm, 8'000, 16'000);
  // The silence between the bursts is 134,000 samples, far above the 40,000 that would merge them,
  // so there are two spans to cancel between.
  burst(pcm, 150'000, 160'000);

  stub.script("run until-abort\n");
  // Waiting for the logged call makes sure the flag is raised during the run and not before it.
  // The failure is then reported as a failed run, not with the plain cancel text.
  std::thread canceller([this] {
    while (stub.calls("full").empty()) std::this_thread::yield();
    cancel.store(true);
  });
  auto aborted = run(pcm);
  canceller.join();
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(aborted.error().starts_with("whisper transcription failed: ")) << aborted.error();
  EXPECT_EQ(stub.calls("aborted").size(), 1u);
  expect_all_freed();

  // Cancelled while the first of two spans runs: the second never starts.
  cancel.store(false);
  stub.script("run wait-gate\n");
  std::thread gatekeeper([this] {
    while (stub.calls("full").empty()) std::this_thread::yield();
    // The flag is raised before the gate opens. In the other order the first span could finish and
    // the second start before the cancel was seen.
    cancel.store(true);
    std::ofstream(stub.gate_path()) << "go";
  });
  auto between = run(pcm);
  gatekeeper.join();
  ASSERT_FALSE(between.has_value());
  EXPECT_EQ(between.error(), "caption job was cancelled");
  EXPECT_EQ(run_sizes().size(), 1u);
  expect_all_freed();

  // Already cancelled: nothing is loaded.
  std::filesystem::remove(stub.log_path());
  // The flag is still set from the step above, so this run is cancelled before it begins.
  EXPECT_EQ(run(pcm).error(), "caption job was cancelled");
  EXPECT_TRUE(stub.calls("init").empty());
}

}  // namespace
}  // namespace torvex::commands::transcribe
