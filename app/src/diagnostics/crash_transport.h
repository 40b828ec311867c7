#pragma once
// Posts one report to the crash-report service over HTTP: one attempt,
// bounded by timeouts, abandoned early when `cancel` turns true.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "app/src/diagnostics/crash_endpoint.h"

namespace torvex::diagnostics {

struct PostTimeouts {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds total{10000};
};

struct PostOutcome {
  bool delivered = false;  // a 2xx answer
  long status = 0;         // 0 when no answer came
  std::string error;       // why it was not delivered
};

/// POSTs `body` (JSON) to the endpoint's report address. Follows no
/// redirect and sends no cookies or credentials besides the endpoint's key.
PostOutcome post_report(const CrashEndpoint& endpoint, std::string_view body,
                        const PostTimeouts& timeouts, const std::atomic<bool>& cancel);

}  // namespace torvex::diagnostics
