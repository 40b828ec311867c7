// A benchmark's temporary folder, which is also its home: created, handed to
// the run and removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/src/log/log.h"

namespace torvex::bench {

inline void point_home_at(const std::filesystem::path& dir) {
  for (const char* name :
       {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    ::setenv(name, dir.c_str(), 1);
  }
}

/// Runs `run` (folder -> exit status) in a new "/tmp/<prefix>-XXXXXX" that
/// is the home meanwhile, with the log kept off standard error.
template <typename Run>
int in_temporary_home(const std::string& prefix, Run run) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  point_home_at(dir);
  torvex::log::set_stderr_output(false);
  const int rc = run(dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}

}  // namespace torvex::bench
