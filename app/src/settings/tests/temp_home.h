#pragma once
// Test fixture: a fresh temporary home (HOME and the XDG folders point into
// it), quiet logging and no simulated faults; all undone afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/src/settings/settings_file.h"
#include "core/src/log/log.h"
#include "platform/known_folders/known_folders.h"
#include "platform/sim/fs.h"
#include "platform/sim/known_folders.h"
#include "platform/sim/sim.h"

namespace torvex::settings::testing {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvex-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* name : kVariables) {
      const char* old = std::getenv(name);
      saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
    log::set_stderr_output(false);
    log::set_min_level(log::Level::Info);
  }

  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kVariables[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kVariables[i]);
      }
    }
    log::set_stderr_output(true);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path folder() const {
    return root_ / "config" / std::string(platform::known_folders::app_identifier());
  }
  std::filesystem::path file() const { return folder() / "settings.json"; }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  void write(const std::string& bytes) const {
    std::filesystem::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << bytes;
  }

  /// Names in the settings folder other than "settings.json", sorted.
  std::vector<std::string> others() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(), ec)) {
      const std::string n = e.path().filename().string();
      if (n != "settings.json") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  platform::sim::ScopedReset sim_{platform::sim::fs::reset, platform::sim::known_folders::reset};
  std::filesystem::path root_;

 private:
  static constexpr const char* kVariables[] = {"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                               "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "APPDATA",
                                               "LOCALAPPDATA"};
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace torvex::settings::testing
