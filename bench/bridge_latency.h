// Starts the built torvex_desktop in a home under `root` and times
// commands over its bridge: "bench <label> median_ms=… max_ms=… <extra>", or
// the times themselves for a benchmark that compares them.
#pragma once

#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/src/json/value.h"

namespace torvex::bench {

/// The built torvex_desktop started in a home under `root`, answering
/// commands over its bridge until it is destroyed.
class BridgeProgram {
 public:
  /// Prints a "skipped" line under `label` and stays not `ready()` when the
  /// program is not built or does not start.
  BridgeProgram(const char* argv0, const std::filesystem::path& root, const std::string& label) {
    namespace fs = std::filesystem;
    const fs::path desktop = fs::path(argv0).parent_path().parent_path() / "app" / "torvex_desktop";
    if (!fs::exists(desktop)) {
      std::printf("bench %s skipped: %s not built\n", label.c_str(), desktop.c_str());
      return;
    }
    const fs::path bridge = root / "data" / "app.torvexd.desktop" / "bridge.json";
    std::fflush(stdout);  // the child must not repeat what is buffered
    child_ = ::fork();
    if (child_ == 0) {
      ::setenv("HOME", (root / "home").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
      ::setenv("TORVEX_SHELL", "headless", 1);
      ::unsetenv("APPDATA");
      ::unsetenv("LOCALAPPDATA");
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execl(desktop.c_str(), desktop.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 400 && token_.empty(); ++i) {
      std::ifstream in(bridge);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto v = json::parse(text); v) {
        const auto* pid = v->find("pid");
        const auto* u = v->find("url");
        const auto* t = v->find("token");
        if (pid && u && t && pid->as_number().u == static_cast<std::uint64_t>(child_)) {
          url_ = u->as_string();
          token_ = t->as_string();
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (token_.empty()) {
      std::printf("bench %s skipped: the program did not start\n", label.c_str());
      return;
    }
    curl_ = curl_easy_init();
    const std::string auth = "Authorization: Bearer " + token_;
    headers_ = curl_slist_append(nullptr, auth.c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
  }
  BridgeProgram(const BridgeProgram&) = delete;
  BridgeProgram& operator=(const BridgeProgram&) = delete;
  ~BridgeProgram() {
    if (headers_) curl_slist_free_all(headers_);
    if (curl_) curl_easy_cleanup(curl_);
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      ::waitpid(child_, nullptr, 0);
    }
  }

  bool ready() const { return curl_ != nullptr; }

  /// One call of `command` with no arguments, in ms; negative when it failed.
  double call(const std::string& command) {
    const std::string target = url_ + "ipc/" + command;
    curl_easy_setopt(curl_, CURLOPT_URL, target.c_str());
    const auto start = std::chrono::steady_clock::now();
    if (curl_easy_perform(curl_) != CURLE_OK) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }

 private:
  pid_t child_ = -1;
  std::string url_;
  std::string token_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

/// The sorted times (ms) of `calls` calls of `command`; empty (after a
/// "skipped" line under `label`) when the program is not built or not started.
inline std::vector<double> bridge_command_times(const char* argv0,
                                                const std::filesystem::path& root,
                                                const std::string& command,
                                                const std::string& label, int calls = 30) {
  BridgeProgram program(argv0, root, label);
  std::vector<double> ms;
  for (int i = 0; program.ready() && i < calls; ++i) {
    const double t = program.call(command);
    if (t < 0) break;
    ms.push_back(t);
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

inline void time_bridge_command(const char* argv0, const std::filesystem::path& root,
                                const std::string& command, const std::string& label,
                                const std::string& extra) {
  const auto ms = bridge_command_times(argv0, root, command, label);
  if (!ms.empty()) {
    std::printf("bench %s median_ms=%.1f max_ms=%.1f %s\n", label.c_str(), ms[ms.size() / 2],
                ms.back(), extra.c_str());
  }
}

}  // namespace torvex::bench
