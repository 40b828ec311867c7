// Storage locations, moves and the trim through the whole program: each
// scenario of storage_e2e.sh starts the built torvex_desktop headless in a
// temporary home and drives it over the bridge.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

class StorageEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(StorageEndToEnd, Scenario) {
  test_support::run_e2e_script(std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/storage_e2e.sh",
                               GetParam(), {TORVEX_DESKTOP_BIN, TORVEX_SOURCE_DIR});
}

INSTANTIATE_TEST_SUITE_P(Storage, StorageEndToEnd,
                         ::testing::Values("list_and_add", "registry_kill", "move_single",
                                           "move_bundle", "storage_move", "trim"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace torvex::e2e
