// Saving projects when the disk fails or the process dies mid-save: the
// previous project must survive whole.

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/commands/editor_project/project_files.h"
#include "platform/sim/fs.h"

namespace torvex::commands::editor_project {
namespace {

namespace fs = std::filesystem;
using platform::sim::fs::Point;

class ProjectStoreTest : public library_testing::TempHome {
 protected:
  void TearDown() override {
    platform::sim::fs::reset();
    TempHome::TearDown();
  }
  fs::path folder() const { return root() / "config" / "app.torvexd.desktop" / "editor-projects"; }
  fs::path project() const { return folder() / "abc.json"; }
  fs::path temp() const { return folder() / "abc.json.tmp"; }
  platform::shell::ManagedState states_;
  app::AppHandle app_{states_};
};

TEST_F(ProjectStoreTest, AFailedStepKeepsThePreviousProject) {
  struct Case {
    Point point;
    int error;
    std::string text;
    std::optional<bool> temp_left;  // none: never made
  };
  const std::vector<Case> cases = {
      {Point::Open, EACCES, "could not write editor project: Permission denied", std::nullopt},
      {Point::Write, ENOSPC, "could not write editor project: No space left on device", true},
      {Point::Flush, EIO, "could not write editor project: Input/output error", true},
      {Point::Move, EACCES, "could not save editor project: Permission denied (0x80070005)", false},
  };
  ASSERT_TRUE(write_editor_project(app_, "abc", "old"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::sim::fs::fail_at(c.point, c.error);
    auto saved = write_editor_project(app_, "abc", "new");
    platform::sim::fs::reset();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.text);
    EXPECT_EQ(read_file(project()), "old");
    if (c.temp_left) {
      EXPECT_EQ(fs::exists(temp()), *c.temp_left);
    }
  }
  // The next save truncates what a failed one left and replaces the project.
  write_file(temp(), std::string(100, 'x'));
  ASSERT_TRUE(write_editor_project(app_, "abc", "next"));
  EXPECT_EQ(read_file(project()), "next");
  EXPECT_FALSE(fs::exists(temp()));
  auto loaded = read_editor_project(app_, "abc");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, "next");
}

TEST_F(ProjectStoreTest, AFolderThatCannotBeMadeIsNamed) {
  platform::sim::fs::fail_at(Point::CreateFolder, EROFS);
  auto saved = write_editor_project(app_, "abc", "x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "could not create " + folder().string() + ": Read-only file system");
}

TEST_F(ProjectStoreTest, ASaveOverTheFileSizeLimitKeepsThePreviousProject) {
  ASSERT_TRUE(write_editor_project(app_, "abc", "old"));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto saved = write_editor_project(app_, "abc", std::string(64 * 1024, 'n'));
    const std::string text = saved ? "saved" : saved.error();
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "could not write editor project: File too large");
  EXPECT_EQ(read_file(project()), "old");
}

// Saves a and b alternately until killed, writing one byte to `done_fd`
// after each save so the parent can pick a moment inside the loop.
[[noreturn]] void save_forever(app::AppHandle& app, const std::string& a, const std::string& b,
                               int done_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (bool first = true;; first = !first) {
    if (!write_editor_project(app, "abc", first ? a : b)) ::_exit(3);
    const char byte = 1;
    if (::write(done_fd, &byte, 1) != 1) ::_exit(4);
  }
}

TEST_F(ProjectStoreTest, TheProjectIsAlwaysOneWholeTextAfterSigkill) {
  const std::string a(48 * 1024, 'a');
  const std::string b = "{\"b\":\"" + std::string(96 * 1024, 'b') + "\"}";
  ASSERT_TRUE(write_editor_project(app_, "abc", a));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> saves_first(1, 3);
  std::uniform_int_distribution<int> reads_then(0, 40);

  for (int round = 0; round < 30; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      save_forever(app_, a, b, fds[1]);
    }
    ::close(fds[1]);
    // A few whole saves, then a random number of reads more, so the kill
    // lands anywhere in the save cycle without a timed wait.
    bool child_alive = true;
    for (int n = saves_first(rng); n > 0 && child_alive; --n) {
      char byte;
      child_alive = ::read(fds[0], &byte, 1) == 1;
    }
    bool whole = true;
    for (int n = reads_then(rng); n > 0; --n) {
      const std::string seen = read_file(project());
      whole = whole && (seen == a || seen == b);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);

    SCOPED_TRACE(::testing::Message() << "round " << round);
    EXPECT_TRUE(child_alive) << "the saving child stopped early";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(whole) << "a reader saw a partial project";
    const std::string after = read_file(project());
    ASSERT_TRUE(after == a || after == b) << after.size() << " bytes";
  }
}

}  // namespace
}  // namespace torvex::commands::editor_project
