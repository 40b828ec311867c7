// Saving projects when the disk fails or the process dies mid-save: the
// previous project must survive whole.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/commands/editor_project/project_files.h"
#include "platform/sim/fs.h"
#include "tests/support/kill_loop.h"

namespace torvex::commands::editor_project {
namespace {

namespace fs = std::filesystem;
using platform::sim::fs::Point;

class ProjectStoreTest : public library_testing::TempHome {
 protected:
  // The simulated failures live outside the fixture, so one left armed would reach the next test.
  // They are cleared before the base class's own teardown, so that it does not meet them either.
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

// Each case fails one step of the same save over a project holding "old", so it also relies on the
// case before having done no harm.
TEST_F(ProjectStoreTest, AFailedStepKeepsThePreviousProject) {
  struct Case {
    Point point;
    int error;
    std::string text;
    std::optional<bool> temp_left;  // none: never made
  };
  // A failed write or flush leaves the temporary file (true), a failed move removes it (false),
  // and the open case checks nothing about it.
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
    // Disarmed before the checks, so that only the save meets the failure.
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
  // The 100 bytes left behind are longer than "next", so a file that was not truncated would show
  // it.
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

// The limit is lowered in a forked child, because an ordinary process cannot raise a lowered hard
// limit again. The child sends its result text through a pipe; the parent compares it and looks at
// the project file.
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
    // 65536 bytes against a limit of 4096, so the write has to fail part way. With SIGXFSZ ignored
    // it fails with EFBIG instead of killing the child.
    auto saved = write_editor_project(app_, "abc", std::string(64 * 1024, 'n'));
    const std::string text = saved ? "saved" : saved.error();
    // Exit codes 2 and 3 tell the parent which step of the child failed; _exit keeps the child
    // from running the test's teardown.
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char chunk[256];
  // Ends at end of file, which comes only because the parent has closed its own copy of the write
  // end.
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "could not write editor project: File too large");
  EXPECT_EQ(read_file(project()), "old");
}

TEST_F(ProjectStoreTest, TheProjectIsAlwaysOneWholeTextAfterSigkill) {
  const std::string a(48 * 1024, 'a');
  // This text is 98312 bytes and the other 49152, with different letters, so a cut or mixed file
  // equals neither.
  const std::string b = "{\"b\":\"" + std::string(96 * 1024, 'b') + "\"}";
  ASSERT_TRUE(write_editor_project(app_, "abc", a));
  auto whole = [&](const std::string& seen) { return seen == a || seen == b; };
  test_support::kill_saves_at_random(
      30, [&](bool first) { return write_editor_project(app_, "abc", first ? a : b).has_value(); },
      [&] { return whole(read_file(project())); },
      [&](int) {
        const std::string after = read_file(project());
        EXPECT_TRUE(whole(after)) << after.size() << " bytes";
      });
}

}  // namespace
}  // namespace torvex::commands::editor_project
