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

#include "core/src/input_host/windows/persistent/identity.h"
#include "core/src/input_host/windows/persistent/tasks.h"
#include "platform/security/sim.h"
#include "platform/sim/fail_calls.h"
#include "platform/sim/known_folders.h"
#include "platform/sim/sim.h"
#include "platform/task_scheduler/sim.h"
#include "platform/win32/wide.h"
#include "tests/support/temp_home.h"

namespace torvex::input_host::persistent::testing {

inline constexpr const char* kProtectedSddl = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
inline constexpr const char* kTaskFolderSddl = "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;BU)";

inline std::u16string u16(std::string_view text) { return platform::win32::to_wide(text); }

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
    user_sid_ = *current_process_user_sid_string();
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

  /// The collector task the installer registers for this process's user.
  platform::task_scheduler::Definition collector_definition() {
    platform::task_scheduler::Definition d;
    d.principal.user_id = u16(user_sid_);
    d.actions.push_back(platform::task_scheduler::Action{
        platform::task_scheduler::kActionExec, u16(collector_.string()),
        u16(kCollectorTaskArguments), u16(folder_.string())});
    return d;
  }
  std::string task_path() const { return "\\TorvexdInput\\Collector-" + user_sid_; }
  std::string task_sddl(const std::string& extra = "") const {
    return "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;" + user_sid_ + ")" + extra;
  }
  /// The folder and this user's task, as "--enable" leaves them.
  void authorize(const platform::task_scheduler::Definition& definition, bool enabled = true) {
    namespace tsim = platform::sim::task_scheduler;
    ASSERT_TRUE(tsim::add_folder("\\TorvexdInput", kTaskFolderSddl));
    ASSERT_TRUE(tsim::add_task(task_path(), task_sddl(), definition, enabled));
  }

  void protect(const std::filesystem::path& path, const std::string& sddl) {
    auto set = platform::sim::security::set_path_descriptor(path, sddl);
    ASSERT_TRUE(set) << set.error();
  }

  test_support::ScopedTempHome home_{"torvex-persistent", true};
  platform::sim::ScopedReset sim_{platform::sim::security::reset,
                                  platform::sim::known_folders::reset, platform::sim::calls::reset,
                                  platform::sim::task_scheduler::reset};
  std::optional<std::string> saved_dir_;
  std::filesystem::path state_, program_files_, folder_, collector_, maintenance_;
  std::string user_sid_;
};

}  // namespace torvex::input_host::persistent::testing
