#pragma once
// Test support: kills a child that saves in a loop with SIGKILL at random
// moments, for tests that check what a crash mid-save leaves on disk.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <random>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace torvex::test_support {

/// `rounds` times: forks a child that runs `save(first)` with `first`
/// alternating until it is killed, waits for 1 to 4 of its saves, then calls
/// `during()` 0 to 60 times more, so the kill lands anywhere in the save
/// cycle without a timed wait, kills it and calls `after(round)`. A false
/// `save` or `during` fails the test.
inline void kill_saves_at_random(int rounds, const std::function<bool(bool first)>& save,
                                 const std::function<bool()>& during,
                                 const std::function<void(int round)>& after) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> saves_first(1, 4);
  std::uniform_int_distribution<int> reads_then(0, 60);
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // One byte after each save lets the parent count them.
      for (bool first = true;; first = !first) {
        if (!save(first)) ::_exit(3);
        const char byte = 1;
        if (::write(fds[1], &byte, 1) != 1) ::_exit(4);
      }
    }
    ::close(fds[1]);
    bool child_alive = true;
    for (int n = saves_first(rng); n > 0 && child_alive; --n) {
      char byte;
      child_alive = ::read(fds[0], &byte, 1) == 1;
    }
    bool whole = true;
    for (int n = reads_then(rng); n > 0; --n) whole = during() && whole;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);

    SCOPED_TRACE(::testing::Message() << "round " << round);
    EXPECT_TRUE(child_alive) << "the saving child stopped early";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(whole) << "a reader saw a partial file";
    after(round);
  }
}

}  // namespace torvex::test_support
