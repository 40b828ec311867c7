#pragma once
// Private to the bridge's sources: the Asio objects behind Runtime.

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
};

}  // namespace torvex::bridge
