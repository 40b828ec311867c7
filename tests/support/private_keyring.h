#pragma once
// Test support: a private Secret Service for one test. A session bus on a
// socket in the test's folder and gnome-keyring's secrets component on it,
// unlocked by a test password, with HOME and the XDG folders in that folder;
// never the caller's own bus. Both daemons are children of the caller,
// stopped and waited for here.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/run_command.h"

namespace torvex::test_support {

/// A bus address nothing listens on: the store fails at once, and no keyring
/// is started on demand (a live private bus would start a locked one).
inline std::string dead_bus_address(const std::filesystem::path& dir) {
  return "unix:path=" + (dir / "no-bus").string();
}

class PrivateKeyring {
 public:
  /// Unlocks the keyring with it; never empty (an empty one asks a prompter,
  /// which fails without a display).
  static constexpr std::string_view kPassword = "keyring-test-password";

  /// Keeps its files in `dir/home`, `dir/data` and `dir/runtime` (made when
  /// missing). `ready()` tells whether it came up; `error()` why not.
  explicit PrivateKeyring(const std::filesystem::path& dir)
      : home_(dir / "home"), data_(dir / "data"), runtime_(dir / "runtime") {
    std::error_code ec;
    for (const auto& p : {home_, data_, runtime_}) std::filesystem::create_directories(p, ec);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all, ec);
    start(dir);
  }

  // Both are waited for: a bus still removing its socket would make the
  // removal of the test's folder fail half way.
  ~PrivateKeyring() {
    for (pid_t pid : {keyring_pid_, bus_pid_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::string& bus_address() const { return address_; }

  /// What a client of this keyring needs in its environment.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home_.string()},
            {"XDG_DATA_HOME", data_.string()},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"DBUS_SESSION_BUS_ADDRESS", address_}};
  }

  /// Runs a shell command line with this keyring's environment.
  CommandResult run(const std::string& command) const {
    std::string line;
    for (const auto& [name, value] : environment()) line += name + "=" + shell_quote(value) + " ";
    return run_command("env " + line + "sh -c " + shell_quote(command));
  }

  /// Stores `token` the way another program of the user would: its UTF-16LE
  /// bytes under the refresh token's attributes. Exit code 0 when stored.
  CommandResult seed(std::string_view token, std::string_view target) const {
    return run("printf %s " + shell_quote(token) +
               " | iconv -t UTF-16LE | secret-tool store --label=t target " + shell_quote(target) +
               " user refresh_token");
  }

  /// `secret-tool search` of items with that target.
  std::string search(std::string_view target) const {
    return run("secret-tool search target " + shell_quote(target)).output;
  }

 private:
  void start(const std::filesystem::path& dir) {
    // The bus runs as a child of this process, not as a daemon of its own,
    // and both daemons end with the thread that started them: a test that
    // crashes or is killed leaves no daemon writing into its folder.
    const std::string listen = "--address=unix:path=" + (dir / "bus").string();
    int printed[2];
    if (::pipe2(printed, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    bus_pid_ = ::fork();
    if (bus_pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (printed[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(printed[1], 3);
      }
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const char* argv[] = {"dbus-daemon", "--session",         listen.c_str(), "--nofork",
                            "--nopidfile", "--print-address=3", nullptr};
      ::execvp(argv[0], const_cast<char**>(argv));
      ::_exit(127);
    }
    ::close(printed[1]);
    // The address line arrives once the bus listens; end of file means it
    // could not start.
    char chunk[256];
    for (ssize_t n; (n = ::read(printed[0], chunk, sizeof chunk)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      address_.append(chunk, static_cast<std::size_t>(n));
      if (address_.find('\n') != std::string::npos) break;
    }
    ::close(printed[0]);
    const auto newline = address_.find('\n');
    if (bus_pid_ < 0 || !address_.starts_with("unix:") || newline == std::string::npos) {
      error_ = "dbus-daemon did not start: " + address_;
      address_.clear();
      return;
    }
    address_.resize(newline);

    int input[2];
    if (::pipe(input) != 0) {
      error_ = "pipe failed";
      return;
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : environment()) env_strings.push_back(name + "=" + value);
    if (const char* path = std::getenv("PATH")) env_strings.push_back(std::string("PATH=") + path);
    keyring_pid_ = ::fork();
    if (keyring_pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(input[0], 0);
      ::close(input[0]);
      ::close(input[1]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> envp;
      for (auto& e : env_strings) envp.push_back(e.data());
      envp.push_back(nullptr);
      const char* argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock",
                            "--components=secrets", nullptr};
      ::execvpe(argv[0], const_cast<char**>(argv), envp.data());
      ::_exit(127);
    }
    ::close(input[0]);
    (void)!::write(input[1], kPassword.data(), kPassword.size());
    ::close(input[1]);

    // Only once the daemon owns the service name may a client call it: a call
    // before would start a second, locked keyring through bus activation.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    CommandResult owned;
    while (std::chrono::steady_clock::now() < until) {
      owned =
          run("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
              "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets");
      if (owned.output.find("boolean true") != std::string::npos &&
          run("secret-tool search target torvex-keyring-probe").exit_code == 0) {
        ready_ = true;
        return;
      }
      int status = 0;
      if (::waitpid(keyring_pid_, &status, WNOHANG) == keyring_pid_) {
        keyring_pid_ = -1;
        error_ = "gnome-keyring-daemon ended at start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "the keyring did not answer within 10 s: " + owned.output;
  }

  std::filesystem::path home_;
  std::filesystem::path data_;
  std::filesystem::path runtime_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  bool ready_ = false;
  std::string error_;
};

}  // namespace torvex::test_support
