/*
 * Throws the exception that run_until_abnormal_end converts to an AbnormalEnd, so guards on the
 * stack are destroyed on the way.
 */
#include "capture/thread_end.h"

namespace torvex::capture {

void end_thread_abnormally(std::string message) { throw ThreadEndedAbnormally(std::move(message)); }

}  // namespace torvex::capture
