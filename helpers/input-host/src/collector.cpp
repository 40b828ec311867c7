#include "helpers/input-host/src/collector.h"

#include "helpers/input-host/src/checks.h"
#include "helpers/input-host/src/command_line.h"

namespace torvex::input_host {

int collector_main() {
  // Error texts are made and dropped: the collector has no output at all.
  const auto arguments = current_process_arguments();
  if (!arguments) return kCollectorExitCode;
  const auto args = read_collector_args(*arguments);
  if (!args) return kCollectorExitCode;
  // The session on its runtime comes after these checks; until then the
  // program ends once they ran.
  (void)run_collector_checks(*args);
  return kCollectorExitCode;
}

}  // namespace torvex::input_host
