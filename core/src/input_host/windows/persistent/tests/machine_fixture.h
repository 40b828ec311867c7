#pragma once
// A simulated machine of its own for each test: a temporary home, a private
// machine-state folder, and a sound protected installation under its
// Program Files that a test can then break.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/security/sim.h"
#include "platform/sim/known_folders.h"
#include "platform/sim/sim.h"
#include "tests/support/temp_home.h"

namespace torvex::input_host::persistent::testing {

inline constexpr const char* kProtectedSddl = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";

class MachineTest : public ::testing::Test {
 protected:
  MachineTest() {
    if (const char* old = std::getenv("TORVEX_SIM_SYSTEM_DIR")) saved_dir_ = old;
    state_ = home_.root() / "machine";
    ::mkdir(state_.c_str(), 0700);
    ::setenv("TORVEX_SIM_SYSTEM_DIR", state_.c_str(), 1);
    program_files_ = state_ / "Program Files";
    folder_ = program_files_ / "Torvexd";
    collector_ = folder_ / "torvex-input-host.exe";
    maintenance_ = folder_ / "torvex-input-bootstrap.exe";
  }
  ~MachineTest() override {
    if (saved_dir_) {
      ::setenv("TORVEX_SIM_SYSTEM_DIR", saved_dir_->c_str(), 1);
    } else {
      ::unsetenv("TORVEX_SIM_SYSTEM_DIR");
    }
  }

  /// Program Files with the folder and both programs, each protected.
  void install() {
    std::filesystem::create_directories(folder_);
    for (const auto& file : {collector_, maintenance_}) {
      std::ofstream(file) << "#!/bin/sh\n";
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    for (const auto& path : {folder_, collector_, maintenance_}) protect(path, kProtectedSddl);
  }

  void protect(const std::filesystem::path& path, const std::string& sddl) {
    auto set = platform::sim::security::set_path_descriptor(path, sddl);
    ASSERT_TRUE(set) << set.error();
  }

  test_support::ScopedTempHome home_{"torvex-persistent", true};
  platform::sim::ScopedReset sim_{platform::sim::security::reset,
                                  platform::sim::known_folders::reset};
  std::optional<std::string> saved_dir_;
  std::filesystem::path state_, program_files_, folder_, collector_, maintenance_;
};

}  // namespace torvex::input_host::persistent::testing
