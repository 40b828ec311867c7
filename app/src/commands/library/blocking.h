#pragma once
// Runs file work of an asynchronous command on the runtime's blocking pool
// and waits for it, so a slow disk never holds a worker of the async pool.

#include <functional>
#include <optional>
#include <utility>

#include "app/src/app/app_handle.h"

namespace torvex::commands::library {

/// Runs `work` on the blocking pool and returns once it has run. Without a
/// blocking pool (the handle drops the task) it runs on the calling thread.
void run_blocking(const app::AppHandle& app, const std::function<void()>& work);

/// run_blocking for work with a result.
template <typename T>
T run_blocking_value(const app::AppHandle& app, const std::function<T()>& work) {
  std::optional<T> out;
  run_blocking(app, [&] { out.emplace(work()); });
  return std::move(*out);
}

}  // namespace torvex::commands::library
