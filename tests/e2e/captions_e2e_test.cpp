// Caption jobs, the speech model downloads, transcription and speaker
// diarization through the
// whole program: each scenario of captions_e2e.sh starts the built
// torvex_desktop headless in a temporary home and drives it over the bridge.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

class CaptionsEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(CaptionsEndToEnd, Scenario) {
  test_support::run_e2e_script(std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/captions_e2e.sh",
                               GetParam(),
                               {TORVEX_DESKTOP_BIN, TORVEX_SOURCE_DIR, TORVEX_FAKE_FILES_BIN,
                                TORVEX_WHISPER_STUB_LIB, TORVEX_SHERPA_STUB_LIB});
}

INSTANTIATE_TEST_SUITE_P(Captions, CaptionsEndToEnd,
                         ::testing::Values("jobs", "models", "transcribe", "diarize", "real"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace torvex::e2e
