/*
 * Gives a thread a message queue on demand and registers it by thread id, so that other threads
 * can post to it. A post passes the scripted failures, finds the queue in the registry, appends
 * and wakes the owner; get_message then takes messages in order, and dispatch_message runs any
 * task they carry. Quitting is a flag on the queue, not a queued message. When a thread ends, its
 * queue is unregistered and unread messages are dropped.
 */
#include "platform/win32/message_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/win32/window_sim.h"

namespace torvex::platform::win32 {
namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Msg> posted;
  bool quit_requested = false;  // PostQuitMessage: delivered once the queue is empty
  int quit_code = 0;
};

struct Registry {
  std::mutex mutex;
  std::map<ThreadId, std::shared_ptr<Queue>> queues;
  std::set<ThreadId> finished;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::atomic<ThreadId> next_id{1000};
std::atomic<std::uint64_t> refused{0};
std::mutex post_failure_mutex;
std::optional<Hresult> post_failure;  // guarded by post_failure_mutex
std::deque<Hresult> scripted_posts;   // guarded by post_failure_mutex

struct ThreadState {
  // 0 means no id has been assigned yet.
  ThreadId id = 0;
  std::shared_ptr<Queue> queue;
  ~ThreadState() {
    if (id != 0) {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      r.finished.insert(id);
    }
    if (!queue) return;
    // The thread's queue goes with it: later posts fail, and unread work
    // items are dropped (their owners see them never run).
    {
      // This lock ends before the queue's is taken; post() keeps them apart too, so the two
      // mutexes are never nested.
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      r.queues.erase(id);
    }
    // Declared before the lock so that it is destroyed after the unlock: the destructors of
    // dropped tasks then run without the queue mutex held.
    std::deque<Msg> dropped;
    std::lock_guard lock(queue->mutex);
    dropped.swap(queue->posted);
  }
};

thread_local ThreadState state;

std::shared_ptr<Queue> own_queue() {
  ensure_message_queue();
  return state.queue;
}

Error invalid_thread() { return Error{hresult_from_win32(kErrorInvalidThreadId)}; }

std::expected<void, Error> post(ThreadId thread, Msg msg) {
  {
    std::lock_guard lock(post_failure_mutex);
    // Each post uses up one scripted code, and 0 lets that post through even when post_failure is
    // set. With {0, kEFail} the first post goes on, the second fails, and the third falls back to
    // post_failure.
    if (!scripted_posts.empty()) {
      const Hresult code = scripted_posts.front();
      scripted_posts.pop_front();
      if (code != 0) {
        refused.fetch_add(1);
        return std::unexpected(Error{code});
      }
    } else if (post_failure) {
      refused.fetch_add(1);
      return std::unexpected(Error{*post_failure});
    }
  }
  // Shared ownership keeps the queue alive if its thread ends between the lookup and the push.
  std::shared_ptr<Queue> queue;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.queues.find(thread);
    // Also the case for a running thread that has not created its queue yet.
    if (it == r.queues.end()) {
      refused.fetch_add(1);
      return std::unexpected(invalid_thread());
    }
    queue = it->second;
  }
  {
    std::lock_guard lock(queue->mutex);
    queue->posted.push_back(std::move(msg));
  }
  queue->ready.notify_all();
  return {};
}

}  // namespace

ThreadId get_current_thread_id() {
  if (state.id == 0) state.id = next_id.fetch_add(1);
  return state.id;
}

ThreadId reserve_thread_id() { return next_id.fetch_add(1); }

bool thread_has_finished(ThreadId thread) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.finished.contains(thread);
}

// Must run before the thread creates its queue: the queue is registered under the id of that
// moment, and the thread's exit erases by the current one.
void bind_current_thread_id(ThreadId id) { state.id = id; }

ThreadId ensure_message_queue() {
  auto id = get_current_thread_id();
  if (!state.queue) {
    state.queue = std::make_shared<Queue>();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.queues[id] = state.queue;
  }
  return id;
}

std::expected<void, Error> post_thread_message(ThreadId thread, std::uint32_t message,
                                               std::uintptr_t wparam, std::intptr_t lparam) {
  return post(thread, Msg{message, wparam, lparam, {}});
}

std::expected<void, Error> post_thread_task(ThreadId thread, std::function<void()> task) {
  // The message number carries no meaning here; dispatch_message looks at the task alone.
  return post(thread, Msg{kWmNull, 0, 0, std::move(task)});
}

bool get_message(Msg& msg) {
  auto queue = own_queue();
  std::unique_lock lock(queue->mutex);
  // The condition covers spurious wakeups and messages that arrived before the wait began.
  queue->ready.wait(lock, [&] { return !queue->posted.empty() || queue->quit_requested; });
  if (!queue->posted.empty()) {
    msg = std::move(queue->posted.front());
    queue->posted.pop_front();
  } else {
    // Cleared on delivery, so one quit request ends one loop and a later call waits again.
    queue->quit_requested = false;
    msg = Msg{kWmQuit, static_cast<std::uintptr_t>(queue->quit_code), 0, {}};
  }
  // A kWmQuit posted as an ordinary message ends the loop as well, in its turn and ahead of
  // messages behind it.
  return msg.message != kWmQuit;
}

void translate_message(const Msg&) {}

void dispatch_message(Msg& msg) {
  if (msg.task) {
    // Moved to a local so the callable and what it captured are destroyed on return, not when msg
    // is next overwritten.
    auto task = std::move(msg.task);
    task();
  }
}

void post_quit_message(int exit_code) {
  auto queue = own_queue();
  {
    std::lock_guard lock(queue->mutex);
    queue->quit_requested = true;
    // A second request before delivery replaces the exit code.
    queue->quit_code = exit_code;
  }
  queue->ready.notify_all();
}

}  // namespace torvex::platform::win32

namespace torvex::platform::sim::win32 {

void fail_post_thread_message(std::optional<Hresult> code) {
  std::lock_guard lock(platform::win32::post_failure_mutex);
  // Applies to posts to any thread until cleared with nullopt. Unlike a scripted 0, a code of 0
  // here still refuses the post.
  platform::win32::post_failure = code;
}

void script_posts(std::vector<Hresult> codes) {
  std::lock_guard lock(platform::win32::post_failure_mutex);
  // Replaces whatever was left of an earlier script.
  platform::win32::scripted_posts.assign(codes.begin(), codes.end());
}

std::uint64_t refused_posts() { return platform::win32::refused.load(); }

}  // namespace torvex::platform::sim::win32
