#include "platform/elevation/elevation.h"

#include <cstdlib>
#include <string_view>

#include "platform/sim/elevation.h"

namespace torvex::platform::elevation {

bool is_elevated() {
  if (auto simulated = sim::elevation::simulated_elevated()) return *simulated;
  const char* value = std::getenv("TORVEX_SIM_ELEVATED");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace torvex::platform::elevation
