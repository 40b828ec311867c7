#pragma once
// Threads with names. The OS keeps only 15 bytes of a name, so the full name
// is also kept per thread for the log. Thread creation can be made to fail
// through platform/sim/threads.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>

namespace torvex::base {

/// A started thread. The destructor joins a thread that was neither joined
/// nor detached, so an owner going away waits for its thread to finish.
class NamedThread {
 public:
  NamedThread(NamedThread&& other) noexcept;
  /// Joins the thread this one held, if any, before taking the other.
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  bool joinable() const { return joinable_; }

  /// Waits for the thread to finish. Does nothing when not joinable.
  void join();

  /// Lets the thread run on its own; the caller must say why at the call.
  void detach();

  const std::string& name() const { return name_; }

 private:
  friend std::expected<NamedThread, std::string> spawn_named(std::string, std::function<void()>,
                                                             std::optional<std::size_t>);
  NamedThread(pthread_t handle, std::string name);

  pthread_t handle_{};
  bool joinable_ = false;
  std::string name_;
};

/// Starts `body` on a new thread named `full_name` (OS name: its first 15
/// bytes), with `stack_size` bytes of stack when given. An exception leaving
/// `body` ends the process, as with std::thread. Fails with
/// "failed to spawn thread <name>: <reason>".
std::expected<NamedThread, std::string> spawn_named(
    std::string full_name, std::function<void()> body,
    std::optional<std::size_t> stack_size = std::nullopt);

/// Starts `body` on a thread nobody joins: it ends on a flag its owner
/// raises. Exit waits for such threads (`wait_for_detached_threads`), so none
/// runs on into the teardown of what it uses. Fails as spawn_named does.
std::expected<void, std::string> spawn_detached(std::string full_name, std::function<void()> body);

/// Waits up to `timeout` for every thread of spawn_detached to end; false
/// when some still run.
bool wait_for_detached_threads(std::chrono::milliseconds timeout);

/// The system's text at the end of a spawn_named failure ("Resource
/// temporarily unavailable"), for callers that word the failure themselves.
std::string spawn_failure_reason(std::string_view error);

/// Names the calling thread (the main thread at start).
void set_current_thread_name(std::string full_name);

/// The full name of the calling thread; empty when it has none. Valid on
/// this thread until its name changes.
std::string_view current_thread_name();

/// A small number for the calling thread, fixed for its life: the main
/// thread is 1, other threads count up from 2 in the order they first ask.
std::uint64_t current_thread_number();

}  // namespace torvex::base
