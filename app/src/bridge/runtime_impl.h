#pragma once
// Private to the bridge's sources: the Asio objects behind Runtime.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/src/bridge/runtime.h"

namespace torvex::bridge {

struct Runtime::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  std::optional<boost::asio::thread_pool> blocking;

  // The command pool: a plain queue, so `stop` can drop what waits in it
  // before joining what runs.
  std::mutex command_mutex;
  std::condition_variable command_ready;
  std::deque<std::function<void()>> command_queue;  // guarded by command_mutex
  bool commands_stopped = false;                    // guarded by command_mutex
  std::vector<std::thread> command_threads;
};

}  // namespace torvex::bridge
