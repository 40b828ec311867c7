#pragma once
// Runs the built torvex_desktop as a child process in a temporary home
// (HOME and the XDG folders point into it) and reads its bridge.json.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/time_scale.h"

namespace torvex::e2e {

struct BridgeInfo {
  std::string url;
  std::uint16_t port = 0;
  std::string token;
  long pid = 0;
};

/// How a child ended: an exit code or a signal.
struct Ended {
  std::optional<int> code;
  std::optional<int> signal;
};

class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path runtime() const { return root_ / "runtime"; }
  /// The program's TMPDIR: its temporary files stay with this home.
  std::filesystem::path temp() const { return root_ / "tmp"; }
  std::filesystem::path local_app() const { return data() / "app.torvexd.desktop"; }
  std::filesystem::path settings_file() const {
    return config() / "app.torvexd.desktop" / "settings.json";
  }
  std::filesystem::path bridge_file() const { return local_app() / "bridge.json"; }
  std::filesystem::path clips() const { return data() / "Torvexd" / "clips"; }
  std::filesystem::path trace_file() const { return root_ / "trace.jsonl"; }

 private:
  std::filesystem::path root_;
};

class Desktop {
 public:
  /// Starts the program headless in `home` with the extra environment
  /// (an empty value unsets the variable) and arguments. Output goes to
  /// output().
  Desktop(const TempHome& home, std::map<std::string, std::string> env = {},
          std::vector<std::string> args = {});
  ~Desktop();

  pid_t pid() const { return pid_; }
  /// Waits until bridge.json names this process.
  std::optional<BridgeInfo> wait_for_bridge(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Waits for the child to end.
  std::optional<Ended> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool alive();
  void signal(int sig);
  /// Everything the child wrote to stdout and stderr so far.
  std::string output() const;

 private:
  const TempHome& home_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::filesystem::path output_;
};

std::string read_file(const std::filesystem::path& path);

using test_support::time_scale;

/// Runs `argv` with `input` on stdin; its stdout.
std::string run_capture(const std::vector<std::string>& argv, const std::string& input);

}  // namespace torvex::e2e
