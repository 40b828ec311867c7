/*
 * Runs three pools behind one object: threads inside io.run(), an Asio thread_pool for blocking
 * work, and plain threads that take command bodies from a mutex-guarded deque. The constructor
 * starts them, and the spawn methods only hand a task over. A task that throws is logged and its
 * thread carries on with the next one. stop() ends the pools in order of dependence: command
 * threads, io_context workers, blocking pool. It empties what it has joined, so the destructor's
 * later call finds nothing left to do.
 */
#include "app/src/bridge/runtime.h"

#include <exception>

#include <boost/asio/post.hpp>

#include "app/src/bridge/runtime_impl.h"
#include "core/src/base/thread.h"
#include "core/src/log/log.h"

namespace torvex::bridge {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::bridge";

// A handler that throws ends only its own work (for a connection: that
// connection, whose state unwinds with it); the worker goes on serving.
void run_guarded(boost::asio::io_context& io) {
  // After an exception leaves run(), Asio allows calling it again without restart(), so the loop
  // re-enters it. A normal return means the context was stopped or ran out of work.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      TORVEX_WARN(kTarget, "a network task failed", log::display("error", e.what()));
    } catch (...) {
      TORVEX_WARN(kTarget, "a network task failed");
    }
  }
}

void run_commands(Runtime::Impl& impl) {
  for (;;) {
    // Declared inside the loop, so a finished body and its captures are destroyed before the
    // thread waits again, and outside the lock.
    std::function<void()> task;
    {
      std::unique_lock lock(impl.command_mutex);
      impl.command_ready.wait(
          lock, [&impl] { return impl.commands_stopped || !impl.command_queue.empty(); });
      // Tested before the queue is touched: stop() empties the deque, and front() on an empty
      // deque is undefined.
      if (impl.commands_stopped) return;
      task = std::move(impl.command_queue.front());
      impl.command_queue.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      TORVEX_WARN(kTarget, "a command task failed", log::display("error", e.what()));
    } catch (...) {
      TORVEX_WARN(kTarget, "a command task failed");
    }
  }
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking, std::size_t commands)
    : impl_(std::make_unique<Impl>()) {
  // Must come before the workers start: without the guard, run() on an idle context returns at
  // once and the thread ends.
  impl_->guard.emplace(impl_->io.get_executor());
  impl_->blocking.emplace(blocking);
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([io = &impl_->io, i] {
      base::set_current_thread_name("torvex-runtime-" + std::to_string(i));
      run_guarded(*io);
    });
  }
  for (std::size_t i = 0; i < commands; ++i) {
    impl_->command_threads.emplace_back([impl = impl_.get(), i] {
      base::set_current_thread_name("torvex-command-" + std::to_string(i));
      run_commands(*impl);
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) { boost::asio::post(impl_->io, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) {
  if (impl_->blocking) boost::asio::post(*impl_->blocking, std::move(task));
}

void Runtime::spawn_command(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->command_mutex);
    if (!impl_->commands_stopped) {
      impl_->command_queue.push_back(std::move(task));
      impl_->command_ready.notify_one();
      return;
    }
  }
  // Dropped outside the lock: its captures may answer a request.
  task = nullptr;
}

boost::asio::io_context& Runtime::io_context() { return impl_->io; }

void Runtime::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(impl_->command_mutex);
    impl_->commands_stopped = true;
    // Swapped out rather than cleared here, because destroying a body runs its captures'
    // destructors, and one that spawned a command would lock this mutex again.
    dropped.swap(impl_->command_queue);
  }
  impl_->command_ready.notify_all();
  // A dropped body answers its request as it goes (its reply is rejected),
  // while the connection that asked is still served.
  dropped.clear();
  for (auto& t : impl_->command_threads) {
    if (t.joinable()) t.join();
  }
  impl_->command_threads.clear();
  if (impl_->guard) {
    impl_->guard.reset();
    // Releasing the guard alone would let run() continue until its pending work is finished;
    // stop() makes it return early and leave queued handlers unrun.
    impl_->io.stop();
  }
  for (auto& t : impl_->workers) {
    if (t.joinable()) t.join();
  }
  impl_->workers.clear();
  if (impl_->blocking) {
    impl_->blocking->stop();
    impl_->blocking->join();
    // From here on spawn_blocking finds no pool and lets its task go without running it.
    impl_->blocking.reset();
  }
}

}  // namespace torvex::bridge
