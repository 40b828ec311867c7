#pragma once
// A second process for the owner checks: a child that waits until the test
// lets it go, so its id and creation time stay its own meanwhile.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "platform/process/process.h"

namespace torvex::input_host::testing {

class OwnerProcess {
 public:
  OwnerProcess() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(fds[1]);
      char byte;
      while (::read(fds[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    release_fd_ = fds[1];
    start_ = *platform::process::creation_time(pid());
  }
  ~OwnerProcess() { end(); }
  OwnerProcess(const OwnerProcess&) = delete;
  OwnerProcess& operator=(const OwnerProcess&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  std::uint64_t start() const { return start_; }

  /// Lets the child exit and reaps it.
  void end() {
    if (release_fd_ < 0) return;
    ::close(release_fd_);
    release_fd_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  std::uint64_t start_ = 0;
};

}  // namespace torvex::input_host::testing
