/*
 * Runs queued tasks one by one on the thread that calls run. Exit requests use the same queue, so
 * they are decided only after the tasks posted before them.
 */
#include "platform/shell/event_loop.h"

namespace torvex::platform::shell {

void EventLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void EventLoop::request_exit(std::optional<int> code) {
  // Run events are delivered on the main thread, like every other task.
  post([this, code] {
    ExitRequestApi api;
    RunEvent event{RunEvent::Kind::ExitRequested, code};
    if (handler_) (*handler_)(event, api);
    // A refusal leaves stopping_ false, so the loop goes on waiting for tasks.
    if (api.prevented()) return;
    stopping_ = true;
    final_code_ = code.value_or(0);
  });
}

int EventLoop::run(const RunEventHandler& handler) {
  handler_ = &handler;
  while (!stopping_) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !tasks_.empty(); });
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex post checks, so nothing can enter the queue after the clear.
    ended_ = true;
    tasks_.clear();
  }
  ExitRequestApi ignored;
  handler(RunEvent{RunEvent::Kind::Exit, final_code_}, ignored);
  handler_ = nullptr;
  return final_code_.value_or(0);
}

}  // namespace torvex::platform::shell
