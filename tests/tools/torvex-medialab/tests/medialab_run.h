/*
 * Hands the command to the shell through popen and reads its output to the end before pclose
 * collects the status. Standard error is not captured, so callers redirect it within the command.
 */
#pragma once
// Runs a command line and collects its standard output and exit status.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace torvex::medialab_testing {

struct Run {
  // Stays -1 when the pipe cannot be opened or the command ends by a signal.
  int status = -1;
  std::string out;
};

inline Run run(const std::string& command) {
  Run result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    result.out.append(buffer.data(), n);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline const std::string& medialab_path() {
  static const std::string path =
      std::string(TORVEX_BINARY_DIR) + "/tests/tools/torvex-medialab/torvex-medialab";
  return path;
}

}  // namespace torvex::medialab_testing
