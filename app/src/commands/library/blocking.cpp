#include "app/src/commands/library/blocking.h"

#include <future>
#include <memory>

namespace torvex::commands::library {

void run_blocking(const app::AppHandle& app, const std::function<void()>& work) {
  auto task = std::make_shared<std::packaged_task<void()>>(work);
  auto done = task->get_future();
  app.spawn_blocking([task = std::move(task)] { (*task)(); });
  // A dropped task breaks its promise (the handle has no blocking pool yet);
  // then the work has not run and runs here.
  done.wait();
  try {
    done.get();
  } catch (const std::future_error&) {
    work();
  }
}

}  // namespace torvex::commands::library
