#pragma once
// The asynchronous runtime: one Asio io_context run by a worker pool (the
// bridge's connections, coroutines and short tasks), a pool of its own for
// async command bodies and one for long blocking work, so a heavy body never
// starves the network. Any thread may spawn; `stop` joins every pool.

#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace torvex::bridge {

class Runtime {
 public:
  explicit Runtime(std::size_t workers = 4, std::size_t blocking = 4, std::size_t commands = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Runs `task` on the worker pool.
  void spawn(std::function<void()> task);
  /// Runs `task` on the blocking pool.
  void spawn_blocking(std::function<void()> task);
  /// Runs an async command body on the command pool. A body may wait for
  /// work it gives the other two pools, never for work of this one.
  void spawn_command(std::function<void()> task);

  /// The worker pool's io_context, for coroutines and descriptors.
  boost::asio::io_context& io_context();

  /// Stops every pool after its running tasks; queued ones are dropped.
  /// Command bodies go first, while the network and blocking pools still
  /// serve what a running body waits for and the answers of dropped ones.
  void stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvex::bridge
