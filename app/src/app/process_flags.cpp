/*
 * Keeps two process-wide atomic flags as function-local statics, each created on first use.
 */
#include "app/src/app/process_flags.h"

namespace torvex::app {

std::atomic<bool>& ui_busy_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& quit_requested_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace torvex::app
