#pragma once
// Helpers shared by the records tests: golden files and error checks.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/src/json/reader.h"

namespace torvex::records::testing {

/// Bytes of tests/golden/<name>, exactly as stored.
inline std::string golden(std::string_view name) {
  std::ifstream in(std::string(TORVEX_TEST_DIR) + "/golden/" + std::string(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden " << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

/// Expects a failed read whose text begins with `prefix`.
template <typename T>
::testing::AssertionResult FailsWith(const json::Result<T>& result, std::string_view prefix) {
  if (result) return ::testing::AssertionFailure() << "read succeeded";
  if (!result.error().starts_with(prefix)) {
    return ::testing::AssertionFailure() << "error was: " << result.error();
  }
  return ::testing::AssertionSuccess();
}

/// The failure text, or "<ok>" when the call succeeded.
template <typename T>
std::string error_text(const json::Result<T>& result) {
  return result ? std::string("<ok>") : result.error();
}

}  // namespace torvex::records::testing
