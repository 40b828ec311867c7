#include "helpers/input-host/src/collector.h"

#include <exception>

#include "helpers/input-host/src/command_line.h"
#include "helpers/input-host/src/session.h"
#include "platform/clock/clock.h"

namespace torvex::input_host {

int collector_main() {
  // Error texts are made and dropped: the collector has no output at all.
  const auto arguments = current_process_arguments();
  if (!arguments) return kCollectorExitCode;
  const auto args = read_collector_args(*arguments);
  if (!args) return kCollectorExitCode;
  platform::clock::RealClock clock;
  try {
    (void)run_collector_session(*args, clock);
  } catch (const std::exception&) {
    // The runtime could not be created: the same silent end.
  }
  return kCollectorExitCode;
}

}  // namespace torvex::input_host
