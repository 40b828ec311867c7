#include "helpers/input-host/src/collector.h"

#include "helpers/input-host/src/command_line.h"

namespace torvex::input_host {

int collector_main() {
  // Error texts are made and dropped: the collector has no output at all.
  const auto arguments = current_process_arguments();
  if (!arguments) return kCollectorExitCode;
  const auto args = read_collector_args(*arguments);
  if (!args) return kCollectorExitCode;
  return kCollectorExitCode;
}

}  // namespace torvex::input_host
