// The collector's checks through the whole session run, from its protected
// installation: a test build of the program that prints its end text runs
// from the protected path (and once from elsewhere) with token records laid
// out for each case; the test process is the owner and the pipe's server.

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/src/input_host/windows/persistent/tests/machine_fixture.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/security/security.h"
#include "platform/token/token.h"

namespace torvex::input_host {
namespace {

namespace proc = platform::process;
namespace tok = platform::token;

// Starts a probe build of the collector as a child process for each case and compares the text it
// prints at its end. The test process is both the owner named on the command line and the server
// of the pipe. The fixture puts the build in the protected place, and its run helper forks the
// child, writes the token records, releases it with one byte, optionally serves the pipe, and then
// collects output and exit status. One run has everything in order; the others each change one
// condition and expect the matching refusal.
const std::string kStrangerSid = "S-1-5-21-1004336348-1177238915-682003330-4343";

class InstalledChecks : public persistent::testing::MachineTest {
 protected:
  // The probe build has to replace the installed file first, and the descriptor is applied
  // afterwards so that it covers the file that will really run.
  void SetUp() override {
    install();
    std::filesystem::copy_file(probe_build_, collector_,
                               std::filesystem::copy_options::overwrite_existing);
    protect(collector_, persistent::testing::kProtectedSddl);
    pid_ = proc::current_process_id();
    start_ = *proc::creation_time(pid_);
    // The name carries this process's pid because the same pid is passed as the owner, and the two
    // have to agree.
    pipe_ = std::string(persistent::kSessionPipePrefix) + std::to_string(pid_) +
            "-00112233445566778899";
  }

  // Runs `program` with the owner line; once it started, `records` writes
  // the token records and `serve` plays the desktop. Returns its end text.
  std::string run(const std::filesystem::path& program, std::uint64_t owner_start,
                  const std::function<void(std::uint32_t)>& records,
                  const std::function<void(std::uint32_t)>& serve = nullptr) {
    // The first pipe carries the release byte to the child's stdin, the second its end text back
    // from stdout.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return "no pipes";
    const std::vector<std::string> line = {program.string(), "--session",
                                           "--owner-pid",    std::to_string(pid_),
                                           "--owner-start",  std::to_string(owner_start),
                                           "--pipe",         pipe_};
    // These pointers lead into the strings of `line`, which must stay alive and unchanged until
    // the child has called execv.
    std::vector<char*> argv;
    for (const auto& a : line) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    const auto child_pid = static_cast<std::uint32_t>(child);
    // The records are written before the byte is sent, so a program that waits on stdin finds them
    // complete. Exec keeps the pid, so it does not matter whether the child is still the fork or
    // already the new program.
    records(child_pid);
    const char go = 1;
    EXPECT_EQ(::write(in[1], &go, 1), 1);
    ::close(in[1]);
    if (serve) serve(child_pid);
    std::string text;
    char buffer[256];
    // Reading ends when no write end is left open. The parent closed its own copy above; if it had
    // kept it, this loop would wait forever after the child's exit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Code 1 is expected of every run, including the good session that the desktop closes. A
    // failed exec leaves with 127 and is caught here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
    return text;
  }

  // The creation time is looked up without a check, so the process must still exist: the child is
  // reaped only at the end of the run.
  void record(std::uint32_t pid, const std::string& sid, bool elevated, std::uint32_t session) {
    ASSERT_TRUE(tok::write_record(pid, *proc::creation_time(pid), {sid, elevated, session}));
  }

  const std::filesystem::path probe_build_ =
      std::string(TORVEX_BINARY_DIR) + "/helpers/input-host/torvex-input-host-probe";
  std::uint32_t pid_ = 0;
  std::uint64_t start_ = 0;
  std::string pipe_;
};

TEST_F(InstalledChecks, PassOnlyForTheInstalledElevatedCopyOfTheOwnersUserAndSession) {
  // Grants everyone full access, so the pipe's own permissions do not decide any result.
  auto descriptor = platform::security::sddl_to_security_descriptor("D:P(A;;GA;;;WD)");
  ASSERT_TRUE(descriptor);
  // Everything in order: the session runs until the desktop closes its end.
  {
    // The listener has to exist before the child starts and looks for it. It goes away with this
    // block, so the refused cases below run with no server.
    auto server = platform::pipe::create_named_pipe(pipe_, {}, *descriptor);
    ASSERT_TRUE(server);
    const auto text = run(
        collector_, start_,
        [&](std::uint32_t child) {
          record(pid_, user_sid_, false, 1);
          record(child, user_sid_, true, 1);
        },
        [&](std::uint32_t child) {
          // Waiting at most 10 s turns a child that ended early into a failure. A failed assertion
          // leaves only this lambda, so the run still goes on to read the end text and reap the
          // child.
          pollfd p{server->listen_fd(), POLLIN, 0};
          ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the installed copy never connected";
          ASSERT_TRUE(server->connect());
          EXPECT_EQ(server->client_process_id(), child);
          ::shutdown(server->client_fd(), SHUT_RDWR);
        });
    EXPECT_EQ(text, "session pipe closed");
  }

  struct Case {
    const char* what;
    // False runs the same build from its build directory, so the location is the only difference.
    bool installed_copy;
    std::uint64_t owner_start;
    std::string owner_sid;
    std::uint32_t owner_session;
    bool elevated;
    std::string want;
  };
  // Each row departs from the good run in one respect, so its text can be put down to that one
  // condition. For instance, `start_ + 1` names a live pid with a creation time that is off by
  // one.
  const Case cases[] = {
      {"started elsewhere", false, start_, user_sid_, 1, true,
       "collector must be launched from its protected installation"},
      {"unelevated record", true, start_, user_sid_, 1, false, "collector must run elevated"},
      {"owner start differs", true, start_ + 1, user_sid_, 1, true,
       "owner process identity no longer matches"},
      {"owner of another user", true, start_, kStrangerSid, 1, true,
       "collector and owner must belong to the same user"},
      {"owner in another session", true, start_, user_sid_, 2, true,
       "collector and owner must be in the same session"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.installed_copy ? collector_ : probe_build_, c.owner_start,
                  [&](std::uint32_t child) {
                    record(pid_, c.owner_sid, false, c.owner_session);
                    record(child, user_sid_, c.elevated, 1);
                  }),
              c.want)
        << c.what;
  }
}

}  // namespace
}  // namespace torvex::input_host
