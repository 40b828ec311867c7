// The catalog through the whole program: each scenario of catalog_e2e.sh
// starts the built torvex_desktop headless in a temporary home and drives it
// over the bridge with curl, checking library.db with sqlite3 and jq.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::commands::library {
namespace {

class CatalogEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(CatalogEndToEnd, Scenario) {
  const std::string desktop = std::string(TORVEX_BINARY_DIR) + "/app/torvex_desktop";
  test_support::run_e2e_script(std::string(TORVEX_TEST_DIR) + "/catalog_e2e.sh", GetParam(),
                               {desktop});
}

INSTANTIATE_TEST_SUITE_P(Catalog, CatalogEndToEnd,
                         ::testing::Values("first_start", "migration", "listing", "update_meta",
                                           "thumbnails", "delete", "missing_paths",
                                           "kill_during_updates", "directory_in_place"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace torvex::commands::library
