// Transcription with the real recogniser from the runtime folder, on small
// models made here with random weights: the words it answers, a cancel
// through its abort test, and a model cut short.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/src/commands/transcribe/transcription.h"
#include "platform/dynlib/dynlib.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_home.h"

namespace torvex::commands::transcribe {
namespace {

class RealRecogniser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::unsetenv("TORVEX_WHISPER_LIBRARY"); }

  // A model with a narrow state: quick to make and to run.
  std::filesystem::path make_model(const char* name) {
    auto path = home.root() / name;
    auto made = test_support::run_command(
        "python3 " +
        test_support::shell_quote(std::string(TORVEX_SOURCE_DIR) +
                                  "/app/src/commands/transcribe/tests/tiny_whisper_model.py") +
        " " + test_support::shell_quote(path.string()) + " --state 64");
    EXPECT_EQ(made.exit_code, 0) << made.output;
    return path;
  }

  test_support::ScopedTempHome home{"torvex-real-recogniser", false};
};

// Two seconds of a hum with a moving pitch after half a second of silence.
std::vector<float> hum() {
  std::vector<float> pcm(48'000, 0.0f);
  for (std::size_t i = 8'000; i < 40'000; ++i) {
    const double t = static_cast<double>(i) / 16'000.0;
    const double f = 140.0 + 40.0 * std::sin(2 * M_PI * 1.5 * t);
    double v = 0;
    for (int k : {1, 2, 3, 5}) v += std::sin(2 * M_PI * f * k * t) / k;
    pcm[i] = static_cast<float>(0.3 * v);
  }
  return pcm;
}

void expect_well_formed(const std::vector<records::WordStamp>& words, std::uint32_t audio_ms) {
  std::uint32_t last_start = 0;
  for (const auto& w : words) {
    EXPECT_FALSE(w.text.empty());
    EXPECT_LE(w.start_ms, w.end_ms) << w.text;
    EXPECT_LE(w.end_ms, audio_ms) << w.text;
    EXPECT_GE(w.start_ms, last_start) << w.text;
    last_start = w.start_ms;
  }
}

TEST_F(RealRecogniser, AnswersTimedWordsAgainAndAfterACancelledRun) {
  const auto model = make_model("model.bin").string();
  const auto pcm = hum();
  std::atomic<bool> cancel{false};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto words = transcribe_voiced_spans(model, pcm, cancel);
    ASSERT_TRUE(words.has_value()) << words.error();
    expect_well_formed(*words, 3'000);
  }

  // A cancel while the recogniser runs reaches it through the abort test.
  std::atomic<bool> started{false};
  std::thread canceller([&] {
    while (!started.load()) std::this_thread::yield();
    cancel.store(true);
  });
  started.store(true);
  auto cancelled = transcribe_voiced_spans(model, pcm, cancel);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error() == "caption job was cancelled" ||
              cancelled.error().starts_with("whisper transcription failed: "))
      << cancelled.error();

  cancel.store(false);
  auto after = transcribe_voiced_spans(model, pcm, cancel);
  ASSERT_TRUE(after.has_value()) << after.error();
  expect_well_formed(*after, 3'000);
}

TEST_F(RealRecogniser, AModelCutShortFailsWithoutACrash) {
  const auto model = make_model("model.bin");
  const auto full = std::filesystem::file_size(model);
  std::atomic<bool> cancel{false};
  // Cut in the magic, the mel filters, the vocabulary and a tensor. The
  // loader takes a file that ends before its first tensor for an empty
  // model, whose decoding then fails; a file whose last tensor ends early it
  // does not notice at all (the model file's digest, checked before every
  // run, is what refuses that one).
  struct Case {
    std::uintmax_t keep;
    const char* error;
  };
  for (const Case& c :
       {Case{3, "failed to load whisper model: "}, Case{100, "whisper transcription failed: "},
        Case{40'000, "whisper transcription failed: "},
        Case{full / 2, "failed to load whisper model: "}}) {
    SCOPED_TRACE(c.keep);
    std::filesystem::copy_file(model, home.root() / "short.bin",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(home.root() / "short.bin", c.keep);
    auto got = transcribe_voiced_spans((home.root() / "short.bin").string(), hum(), cancel);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
  }
}

// The built library with its machine field changed, as a build for another
// processor would have it: the loader refuses it and the call says so.
TEST_F(RealRecogniser, ALibraryOfAnotherArchitectureIsRefused) {
  const auto built = platform::dynlib::runtime_folder() / "libwhisper.so";
  const auto other = home.root() / "libwhisper.so";
  std::filesystem::copy_file(built, other);
  {
    std::fstream elf(other, std::ios::in | std::ios::out | std::ios::binary);
    elf.seekp(18);  // e_machine
    const char aarch64[2] = {'\xb7', '\x00'};
    elf.write(aarch64, 2);
  }
  ::setenv("TORVEX_WHISPER_LIBRARY", other.c_str(), 1);
  std::atomic<bool> cancel{false};
  auto got = transcribe_voiced_spans((home.root() / "model.bin").string(), hum(), cancel);
  ::unsetenv("TORVEX_WHISPER_LIBRARY");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("failed to load whisper model: could not load " +
                                      other.string() + ": "))
      << got.error();
}

}  // namespace
}  // namespace torvex::commands::transcribe
