#pragma once
// A protected installation made as the bootstrap makes it, two users'
// collector tasks, and this process standing in for both the maintenance
// program (its own path set to the protected copy) and the requesting
// desktop. Every wait runs on a ManualClock.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/src/input_host/windows/persistent/authorization.h"
#include "helpers/input-bootstrap/src/tests/bootstrap_fixture.h"
#include "helpers/input-maintenance/src/maintenance.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/module_file.h"

namespace torvex::input_host::maintenance_testing {

namespace tsim = platform::sim::task_scheduler;
using persistent::testing::u16;

inline constexpr const char* kOtherUserSid = "S-1-5-21-9-9-9-1002";

class MaintenanceTest : public bootstrap_testing::BootstrapTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(persistent::install_protected_helpers(images(), clock_));
    ASSERT_TRUE(tsim::add_folder("\\TorvexdInput", persistent::kCollectorFolderSddl));
    add_user_task(user_sid_);
    add_user_task(kOtherUserSid);
    platform::sim::module_file::set_path(maintenance_);
  }

  void add_user_task(const std::string& sid, bool hidden = false) {
    auto d = collector_definition();
    d.principal.user_id = u16(sid);
    ASSERT_TRUE(
        tsim::add_task(user_task_path(sid), persistent::collector_task_sddl(sid), d, true, hidden));
  }
  static std::string user_task_path(const std::string& sid) {
    return "\\TorvexdInput\\Collector-" + sid;
  }
  static void add_legacy_tasks() {
    for (const auto* name : {"\\TorvexdInputHost", "\\TorvexdAdminAutostart"}) {
      ASSERT_TRUE(tsim::add_task(name, persistent::kCollectorFolderSddl, {}));
    }
  }

  std::vector<std::string> disable_line() const {
    const auto pid = platform::process::current_process_id();
    return {"--disable", "--owner-pid", std::to_string(pid), "--owner-start",
            std::to_string(*platform::process::creation_time(pid))};
  }

  /// The command's text ("ok" on success) and the simulated time it took.
  std::pair<std::string, std::chrono::milliseconds> run(const std::vector<std::string>& line) {
    auto [result, took] = bootstrap_testing::on_manual_clock<std::expected<void, std::string>>(
        clock_, [&] { return run_maintenance(line, clock_); });
    return {result ? "ok" : result.error(), took};
  }
  std::string run_text(const std::vector<std::string>& line) { return run(line).first; }

  /// What is registered: task paths and folder paths, in order.
  static std::string scheduler_paths() {
    auto state = platform::sim::machine::read();
    if (!state) return state.error();
    std::string out;
    const auto* scheduler = state->find("scheduler");
    for (const auto* list : {"folders", "tasks"}) {
      const auto* items = scheduler ? scheduler->find(list) : nullptr;
      if (!items || !items->array_items()) continue;
      for (const auto& entry : *items->array_items()) {
        if (const auto* p = entry.find("path"); p && p->string()) out += *p->string() + ";";
      }
    }
    return out;
  }
  /// The protected folder's file names, sorted.
  std::string folder_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + ";";
    return out;
  }
  std::string tombstone_name() const {
    return ".torvex-input-bootstrap-uninstall-" +
           std::to_string(platform::process::current_process_id()) + ".exe";
  }

  platform::sim::ScopedReset own_path_{platform::sim::module_file::reset};
};

}  // namespace torvex::input_host::maintenance_testing
