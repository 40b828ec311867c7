#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/elevation/elevation.h"
#include "platform/sim/elevation.h"
#include "platform/sim/sim.h"
#include "tests/support/temp_home.h"

namespace torvex::platform::elevation {
namespace {

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Elevation, FollowsTheSimulationNotTheUserId) {
  // The simulated machine's state lives in this home's runtime folder.
  const test_support::ScopedTempHome home("torvex-elevation", false);
  sim::ScopedReset reset{sim::elevation::reset};
  struct Case {
    std::optional<std::string> env;
    std::optional<bool> control;
    bool elevated;
  };
  const Case cases[] = {
      // Not elevated by default, even when the tests run as root.
      {std::nullopt, std::nullopt, false},
      {"1", std::nullopt, true},
      {"0", std::nullopt, false},
      {"true", std::nullopt, false},
      {"", std::nullopt, false},
      // The test control wins over the environment.
      {"1", false, false},
      {std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TORVEX_SIM_ELEVATED", c.env);
    sim::elevation::reset();
    if (c.control) sim::elevation::set_elevated(*c.control);
    EXPECT_EQ(is_elevated(), c.elevated)
        << c.env.value_or("<unset>") << " / " << (c.control ? (*c.control ? "on" : "off") : "-");
  }
}

}  // namespace
}  // namespace torvex::platform::elevation
