/*
 * Gives the tests a settings folder of their own and helpers to write, read and list files in it.
 * SetUp creates the home and takes the root from it, and the path helpers build on that root, so
 * they mean something only while a test runs. TearDown drops the home; the simulator guard is a
 * member and goes later, with the fixture object.
 */
#pragma once
// Test fixture: a fresh temporary home (HOME and the XDG folders point into
// it), quiet logging and no simulated faults; all undone afterwards.

#include <gtest/gtest.h>

#include <algorithm>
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
#include "tests/support/temp_home.h"

namespace torvex::settings::testing {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("torvex-settings", /*windows_folders=*/false);
    root_ = home_->root();
    log::set_stderr_output(false);
    log::set_min_level(log::Level::Info);
  }

  void TearDown() override {
    log::set_stderr_output(true);
    home_.reset();
  }

  std::filesystem::path folder() const {
    return root_ / "config" / std::string(platform::known_folders::app_identifier());
  }
  std::filesystem::path file() const { return folder() / "settings.json"; }

  // A file that cannot be opened reads as an empty string, so a missing file and an empty one look
  // alike.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Stores raw bytes without going through save, so a test can set up documents that save would
  // not write.
  void write(const std::string& bytes) const {
    std::filesystem::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << bytes;
  }

  /// Names in the settings folder other than "settings.json", sorted.
  std::vector<std::string> others() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing folder gives an empty range instead of an exception, and the
    // list is then empty.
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
  // Optional, so that the home begins in SetUp and ends in TearDown.
  std::optional<torvex::test_support::ScopedTempHome> home_;
};

}  // namespace torvex::settings::testing
