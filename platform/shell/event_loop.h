#pragma once
// The shell's main-thread event loop: a task queue other threads post to,
// and the run events (exit requested, with or without a code; exit) handed
// to the application's run-event handler. `run` is called once, on the main
// thread; every other member may be called from any thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace torvex::platform::shell {

struct RunEvent {
  enum class Kind { ExitRequested, Exit };
  Kind kind = Kind::Exit;
  /// The requested code; none when the last window went away.
  std::optional<int> code;
};

/// What the handler may do with an exit request.
class ExitRequestApi {
 public:
  void prevent_exit() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

class EventLoop {
 public:
  using Task = std::function<void()>;
  using RunEventHandler = std::function<void(const RunEvent&, ExitRequestApi&)>;

  /// Queues a task for the main thread. Tasks posted after the loop ended are
  /// dropped.
  void post(Task task);

  /// Asks the loop to end with `code` (an explicit exit).
  void exit(int code) { request_exit(code); }

  /// An exit request; the handler sees it first and may refuse it.
  void request_exit(std::optional<int> code);

  /// Runs tasks until an exit request is not refused; the handler then sees
  /// the exit event. Returns the exit code (0 for an exit without one).
  int run(const RunEventHandler& handler);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;  // guarded by mutex_
  bool ended_ = false;      // guarded by mutex_
  // Main thread only:
  const RunEventHandler* handler_ = nullptr;
  std::optional<int> final_code_;
  bool stopping_ = false;
};

}  // namespace torvex::platform::shell
