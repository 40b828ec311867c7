#pragma once
// The crash-report client: keeps the scope (session tags, user, the last
// breadcrumbs), turns log events into breadcrumbs or crash events and hands
// reports to one background sender. Logging threads never wait for the
// network; a report that cannot be delivered is dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/src/diagnostics/crash_endpoint.h"
#include "app/src/diagnostics/crash_report.h"
#include "app/src/diagnostics/crash_transport.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"

namespace torvex::diagnostics {

struct CrashClientOptions {
  /// The client address; empty turns reporting off.
  std::string endpoint;
  std::string release;
  std::string environment = "production";
  std::size_t max_breadcrumbs = 100;
  /// Reports waiting for the sender; more are dropped.
  std::size_t max_queued = 32;
  PostTimeouts timeouts;
  /// Measures flush deadlines; the real clock when null.
  std::shared_ptr<platform::clock::Clock> clock;
};

/// True for targets of the program's own code, whose errors are reported.
bool is_own_target(std::string_view target);

/// Every operation may be called from any thread.
class CrashClient {
 public:
  /// A client that sends nothing when the endpoint is empty or does not
  /// parse (then one line on standard error says why).
  explicit CrashClient(CrashClientOptions options);
  /// Stops the sender; reports still queued are dropped.
  ~CrashClient();
  CrashClient(const CrashClient&) = delete;
  CrashClient& operator=(const CrashClient&) = delete;

  /// False when reporting is off.
  bool enabled() const { return endpoint_.has_value(); }

  /// The log forwarding: INFO and WARN, and ERROR of other targets, become
  /// breadcrumbs; ERROR of the program's own targets becomes a report.
  void observe(const log::Event& event);

  /// Replaces the session tags (kept in the given order).
  void set_tags(std::vector<std::pair<std::string, std::string>> tags);

  /// Sets the user to a record holding only `id`, or removes it.
  void set_user(std::optional<std::string> id);

  /// Queues a report of a fatal error.
  void capture_fatal(std::string type, std::string message, std::vector<std::string> backtrace);

  /// Waits until the reports queued before the call are sent or dropped, at
  /// most `timeout`. Returns at once when none is pending or reporting is off.
  /// True when none was left pending.
  bool flush(std::chrono::milliseconds timeout);

  /// Reports handed to the sender so far, and those the service accepted.
  std::uint64_t queued_count() const;
  std::uint64_t delivered_count() const;

 private:
  void enqueue(CrashEvent event);
  void run();

  CrashClientOptions options_;
  std::optional<CrashEndpoint> endpoint_;
  std::shared_ptr<platform::clock::Clock> clock_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;                           // sender: work or stop
  std::condition_variable progress_;                       // flushers
  std::vector<std::pair<std::string, std::string>> tags_;  // guarded by mutex_
  std::optional<std::string> user_id_;                     // guarded by mutex_
  std::deque<Breadcrumb> breadcrumbs_;                     // guarded by mutex_
  std::deque<std::string> queue_;                          // guarded by mutex_
  std::uint64_t queued_ = 0;                               // guarded by mutex_
  std::uint64_t finished_ = 0;                             // guarded by mutex_
  std::uint64_t delivered_ = 0;                            // guarded by mutex_
  bool stopping_ = false;                                  // guarded by mutex_
  std::atomic<bool> cancel_{false};
  std::thread::id sender_id_;
  std::thread sender_;
};

}  // namespace torvex::diagnostics
