#include "app/src/app/loop_thread.h"

#include <memory>
#include <utility>

#include "core/src/base/thread.h"

namespace torvex::app {

std::expected<void, std::string> spawn_loop_thread(
    AppHandle& app, std::function<void(AppHandle&, platform::clock::Interruptible&)> body) {
  // Shared by the thread and the exit hook, so whichever ends last frees it.
  auto wake = std::make_shared<platform::clock::Interruptible>();
  auto spawned = base::spawn_named(
      "", [app_copy = app, wake, body = std::move(body)]() mutable { body(app_copy, *wake); });
  if (!spawned) return std::unexpected(std::string("failed to spawn thread"));
  auto thread = std::make_shared<base::NamedThread>(std::move(*spawned));
  app.add_shutdown_hook([thread, wake] {
    wake->stop();
    thread->join();
  });
  return {};
}

}  // namespace torvex::app
