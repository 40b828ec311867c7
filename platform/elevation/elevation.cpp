#include "platform/elevation/elevation.h"

#include <cstdlib>
#include <string_view>

#include "platform/process/process.h"
#include "platform/sim/elevation.h"
#include "platform/token/token.h"

namespace torvex::platform::elevation {

bool is_elevated() {
  if (auto simulated = sim::elevation::simulated_elevated()) return *simulated;
  // A process its launcher gave a token record is what the record says.
  const auto pid = process::current_process_id();
  if (auto start = process::creation_time(pid)) {
    if (auto record = token::find_record(pid, *start)) return record->elevated;
  }
  const char* value = std::getenv("TORVEX_SIM_ELEVATED");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace torvex::platform::elevation
