#pragma once
// Turns an uncaught exception on any thread (std::terminate) into a crash
// report, sent within a bounded wait, before the usual termination goes on.

#include <memory>

#include "app/src/diagnostics/crash_client.h"

namespace torvex::diagnostics {

/// Installs the handler once per process; later calls change the client.
/// The previous handler runs after the report (it aborts the process).
void install_fatal_handler(std::shared_ptr<CrashClient> client);

}  // namespace torvex::diagnostics
