#pragma once
// The asynchronous runtime: one Asio io_context run by a worker pool (the
// bridge's connections and async command bodies) and a separate pool for
// long blocking work, so a slow body never starves the network. Any thread
// may spawn; `stop` joins both pools.

#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace torvex::bridge {

class Runtime {
 public:
  explicit Runtime(std::size_t workers = 4, std::size_t blocking = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Runs `task` on the worker pool.
  void spawn(std::function<void()> task);
  /// Runs `task` on the blocking pool.
  void spawn_blocking(std::function<void()> task);

  /// The worker pool's io_context, for coroutines and descriptors.
  boost::asio::io_context& io_context();

  /// Stops both pools after the running tasks; queued ones are dropped.
  void stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvex::bridge
