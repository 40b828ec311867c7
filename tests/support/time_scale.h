#pragma once
// Test support: how many times the usual time an instrumented build gets for
// a bound on the machine (TORVEX_TEST_TIME_SCALE, set for the sanitizer run;
// at least 1).

#include <algorithm>
#include <cstdlib>

namespace torvex::test_support {

inline int time_scale() {
  const char* text = std::getenv("TORVEX_TEST_TIME_SCALE");
  const int scale = text != nullptr ? std::atoi(text) : 1;
  return std::max(scale, 1);
}

}  // namespace torvex::test_support
