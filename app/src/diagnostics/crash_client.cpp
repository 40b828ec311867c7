/*
 * Turns log events and fatal errors into crash reports and sends them from one background thread.
 * observe() keeps an event as a breadcrumb or passes it to enqueue(), which copies the current
 * scope, writes the JSON on the calling thread and queues the finished text for run(). Queue,
 * scope and counters share mutex_, which is released during both the JSON writing and the network
 * post. endpoint_ is set only in the constructor, before the sender starts, so enabled() reads it
 * without a lock.
 */
#include "app/src/diagnostics/crash_client.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/src/log/line.h"
#include "core/src/log/pipeline.h"

namespace torvex::diagnostics {

namespace {

std::vector<CrashSpan> own_spans(const std::vector<log::SpanInfo>& spans) {
  std::vector<CrashSpan> kept;
  for (const auto& span : spans) {
    if (is_own_target(span.target)) kept.push_back(CrashSpan{span.name, span.fields});
  }
  return kept;
}

}  // namespace

bool is_own_target(std::string_view target) {
  return target.starts_with("torvex_desktop") || target.starts_with("torvex_core");
}

CrashClient::CrashClient(CrashClientOptions options) : options_(std::move(options)) {
  clock_ = options_.clock ? options_.clock : std::make_shared<platform::clock::RealClock>();
  if (options_.endpoint.empty()) return;
  auto endpoint = parse_crash_endpoint(options_.endpoint);
  if (!endpoint) {
    // Before logging exists, so straight to standard error; the address
    // itself is left out.
    std::fputs(fmt::format("crash reporting is off: {}\n", endpoint.error()).c_str(), stderr);
    return;
  }
  endpoint_ = std::move(*endpoint);
  sender_ = std::thread([this] { run(); });
  sender_id_ = sender_.get_id();
}

CrashClient::~CrashClient() {
  {
    // Set under the mutex so that the sender cannot test its condition, miss this change and then
    // sleep through the notification below.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cancel_ = true;
  wake_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void CrashClient::observe(const log::Event& event) {
  if (!enabled() || event.level < log::Level::Info) return;
  if (event.level == log::Level::Error && is_own_target(event.target)) {
    CrashEvent crash;
    crash.time = event.time;
    crash.exception_type = event.target;
    crash.message = event.message;
    crash.target = event.target;
    crash.fields = event.fields;
    crash.spans = own_spans(event.spans);
    crash.thread = event.thread;
    // enqueue() takes mutex_ itself, so it must be called without the lock. The return that
    // follows also means a reported error does not become a breadcrumb for later reports.
    enqueue(std::move(crash));
    return;
  }
  std::lock_guard lock(mutex_);
  breadcrumbs_.push_back(
      Breadcrumb{event.time, event.level, event.target, event.message, event.fields});
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

void CrashClient::set_tags(std::vector<std::pair<std::string, std::string>> tags) {
  if (!enabled()) return;
  std::lock_guard lock(mutex_);
  tags_ = std::move(tags);
}

void CrashClient::set_user(std::optional<std::string> id) {
  if (!enabled()) return;
  std::lock_guard lock(mutex_);
  user_id_ = std::move(id);
}

void CrashClient::capture_fatal(std::string type, std::string message,
                                std::vector<std::string> backtrace) {
  if (!enabled()) return;
  CrashEvent crash;
  crash.severity = CrashEvent::Severity::Fatal;
  crash.time = log::now();
  crash.exception_type = std::move(type);
  crash.message = std::move(message);
  crash.thread = log::current_thread_label();
  crash.backtrace = std::move(backtrace);
  enqueue(std::move(crash));
}

void CrashClient::enqueue(CrashEvent event) {
  ReportScope scope;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= options_.max_queued) return;
    scope.tags = tags_;
    scope.user_id = user_id_;
    scope.breadcrumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
  }
  scope.release = options_.release;
  scope.environment = options_.environment;
  // Written here, on the emitting thread, so the sender only moves bytes.
  std::string body = report_json(event, scope);
  {
    std::lock_guard lock(mutex_);
    // Checked again because the lock was free meanwhile: with 31 waiting and a limit of 32, two
    // threads can pass the first check, but only one may push.
    if (stopping_ || queue_.size() >= options_.max_queued) return;
    queue_.push_back(std::move(body));
    // Dropped reports are not counted, so flush() does not wait for them.
    ++queued_;
  }
  wake_.notify_one();
}

bool CrashClient::flush(std::chrono::milliseconds timeout) {
  if (!enabled()) return true;
  // The sender cannot wait for itself.
  if (std::this_thread::get_id() == sender_id_) return false;
  std::unique_lock lock(mutex_);
  // One sender works through the queue in order, so a count is enough: with queued_ at 5 and
  // finished_ at 3 this waits for 5, and a sixth report added meanwhile does not extend the wait.
  std::uint64_t target = queued_;
  if (finished_ >= target) return true;
  return clock_->wait_until(lock, progress_, clock_->now_steady() + timeout,
                            [&] { return finished_ >= target; });
}

std::uint64_t CrashClient::queued_count() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

std::uint64_t CrashClient::delivered_count() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

void CrashClient::run() {
  for (;;) {
    std::string body;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping wins over a queue that still holds work.
      if (stopping_) return;
      body = std::move(queue_.front());
      queue_.pop_front();
    }
    // One attempt: a service that is down or failing must not turn the
    // sender into a retry loop.
    PostOutcome outcome = post_report(*endpoint_, body, options_.timeouts, cancel_);
    {
      std::lock_guard lock(mutex_);
      // Counted whether or not the delivery worked; otherwise one failed post would make later
      // flush() calls run into their timeout.
      ++finished_;
      if (outcome.delivered) ++delivered_;
    }
    progress_.notify_all();
  }
}

}  // namespace torvex::diagnostics
