#pragma once
// Shell operation trace: with TORVEX_SHELL_TRACE=<file> set, every shell
// operation is appended to that file as one JSON line
// {"op":"...","name":"...","args":[...]}. Thread-safe.

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::platform::shell {

class Trace {
 public:
  /// A trace writing to `path`; an empty path traces nothing.
  explicit Trace(std::string path);
  /// The trace named by TORVEX_SHELL_TRACE.
  static Trace from_environment();

  void record(std::string_view op, std::string_view name,
              const std::vector<std::string>& args = {});

 private:
  std::string path_;
  std::mutex mutex_;
};

}  // namespace torvex::platform::shell
