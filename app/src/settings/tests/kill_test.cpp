#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/src/settings/defaults.h"
#include "app/src/settings/normalize.h"
#include "app/src/settings/settings_file.h"
#include "app/src/settings/tests/temp_home.h"
#include "core/src/json/codec.h"

namespace torvex::settings {
namespace {

using records::AppConfig;
using SettingsKill = testing::TempHome;

AppConfig with_clip_length(std::uint32_t seconds) {
  AppConfig c = defaults();
  c.recording.clip_length_seconds = seconds;
  return normalize(c);
}

// Saves a and b alternately until killed, writing one byte to `done_fd`
// after each save so the parent can pick a moment inside the loop.
[[noreturn]] void save_forever(const AppConfig& a, const AppConfig& b, int done_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (bool first = true;; first = !first) {
    if (!save(first ? a : b)) ::_exit(3);
    const char byte = 1;
    if (::write(done_fd, &byte, 1) != 1) ::_exit(4);
  }
}

TEST_F(SettingsKill, FileIsAlwaysOneWholeDocumentAfterSigkill) {
  const AppConfig a = with_clip_length(20);
  const AppConfig b = with_clip_length(70);
  const std::string text_a = *json::to_text_pretty(a);
  const std::string text_b = *json::to_text_pretty(b);
  ASSERT_TRUE(save(a));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> saves_first(1, 4);
  std::uniform_int_distribution<int> reads_then(0, 60);

  for (int round = 0; round < 30; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      save_forever(a, b, fds[1]);
    }
    ::close(fds[1]);

    // Let a few saves complete, then a random number of file reads more, so
    // the kill lands anywhere in the save cycle; no timed waits.
    bool child_alive = true;
    for (int n = saves_first(rng); n > 0 && child_alive; --n) {
      char byte;
      child_alive = ::read(fds[0], &byte, 1) == 1;
    }
    bool whole = true;
    for (int n = reads_then(rng); n > 0; --n) {
      const std::string seen = read(file());
      whole = whole && (seen == text_a || seen == text_b);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);

    SCOPED_TRACE(::testing::Message() << "round " << round);
    EXPECT_TRUE(child_alive) << "the saving child stopped early";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(whole) << "a reader saw a partial document";
    const std::string after = read(file());
    ASSERT_TRUE(after == text_a || after == text_b) << after;
    auto parsed = json::from_text<AppConfig>(after);
    ASSERT_TRUE(parsed) << parsed.error();
  }
  // Each temporary file left behind is a kill that landed inside a save.
  int interrupted = 0;
  for (const auto& name : others()) interrupted += name.ends_with(".tmp") ? 1 : 0;
  RecordProperty("kills_inside_a_save", interrupted);
}

}  // namespace
}  // namespace torvex::settings
