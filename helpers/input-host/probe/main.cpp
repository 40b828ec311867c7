// A test build of the collector that tells how its session ended, which the
// collector itself never does: it waits for one byte on stdin (so the test
// can lay out its token record first), reads its line and runs the session
// as the collector does, then prints the end text on stdout.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "helpers/input-host/src/command_line.h"
#include "helpers/input-host/src/session.h"
#include "platform/clock/clock.h"

int main() {
  namespace ih = torvex::input_host;
  char go = 0;
  if (::read(STDIN_FILENO, &go, 1) != 1) return 2;
  std::string text;
  if (auto arguments = ih::current_process_arguments(); !arguments) {
    text = "no arguments";
  } else if (auto args = ih::read_collector_args(*arguments); !args) {
    text = args.error();
  } else {
    torvex::platform::clock::RealClock clock;
    text = ih::run_collector_session(*args, clock);
  }
  std::fputs(text.c_str(), stdout);
  return 1;
}
