#pragma once
// Test fixture: a fresh temporary home (HOME, the XDG folders and
// LOCALAPPDATA point into it) with stderr logging off; undone afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/log/log.h"
#include "tests/support/temp_home.h"

namespace torvex::library_testing {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("torvex-library", /*windows_folders=*/true);
    log::set_stderr_output(false);
  }

  void TearDown() override {
    log::set_stderr_output(true);
    home_.reset();
  }

  const std::filesystem::path& root() const { return home_->root(); }

  static void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::optional<torvex::test_support::ScopedTempHome> home_;
};

}  // namespace torvex::library_testing
