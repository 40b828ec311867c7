// The stand-in cloud service from a shell, as later account checks use it.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

class FakeCloudShell : public ::testing::TestWithParam<const char*> {};

TEST_P(FakeCloudShell, Scenario) {
  test_support::run_e2e_script(std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/fake_cloud_e2e.sh",
                               GetParam(), {TORVEX_FAKE_CLOUD_BIN});
}

INSTANTIATE_TEST_SUITE_P(FakeCloud, FakeCloudShell, ::testing::Values("accounts", "port_file"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace torvex::e2e
