#include "app/src/diagnostics/crash_transport.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/src/http/client.h"

namespace torvex::diagnostics {

PostOutcome post_report(const CrashEndpoint& endpoint, std::string_view body,
                        const PostTimeouts& timeouts, const std::atomic<bool>& cancel) {
  // A client of its own: reports are rare, and the sender must not depend on
  // the lifetime of anything else at exit.
  http::Client client(http::ClientOptions{.user_agent = "torvex-desktop/" TORVEX_VERSION});
  http::Request request;
  request.method = "POST";
  request.url = endpoint.report_url();
  request.headers.add("Content-Type", "application/json");
  request.headers.add("X-Torvex-Crash-Key", endpoint.key);
  request.body = std::string(body);
  request.deadline = timeouts.total;
  request.connect_timeout = timeouts.connect;
  http::Cancel stop = request.cancel;

  std::mutex mutex;
  std::condition_variable done;
  std::optional<http::Result> result;
  client.start(std::move(request), [&](http::Result r) {
    std::lock_guard lock(mutex);
    result.emplace(std::move(r));
    done.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // The flag is the crash client's; it is looked at between short waits.
    while (
        !done.wait_for(lock, std::chrono::milliseconds(20), [&] { return result.has_value(); })) {
      if (cancel.load()) stop.cancel();
    }
  }
  if (!*result) return {false, 0, result->error().description};
  int status = (*result)->status;
  if (!(*result)->success()) return {false, status, fmt::format("the service answered {}", status)};
  return {true, status, {}};
}

}  // namespace torvex::diagnostics
