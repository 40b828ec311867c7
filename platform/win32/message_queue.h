#pragma once
// Per-thread message queues of User32. A thread gets its queue at its first
// message call (or ensure_message_queue); until then, and after the thread
// ended, posting to it fails with ERROR_INVALID_THREAD_ID. Messages may carry
// a task (the dispatcher queue's work items), run by dispatch_message.

#include <cstdint>
#include <expected>
#include <functional>

#include "platform/win32/error.h"

namespace torvex::platform::win32 {

using ThreadId = std::uint32_t;

inline constexpr std::uint32_t kWmNull = 0x0000;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmUser = 0x0400;

struct Msg {
  std::uint32_t message = kWmNull;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
  /// Work item of a dispatcher queue, run by dispatch_message.
  std::function<void()> task;
};

/// GetCurrentThreadId: fixed for the thread's life, never 0.
ThreadId get_current_thread_id();
/// A thread id handed out before the thread starts, so its starter knows
/// it at once (GetThreadId of a fresh handle); the thread binds it with
/// bind_current_thread_id as its first act.
ThreadId reserve_thread_id();
void bind_current_thread_id(ThreadId id);

/// Whether the thread that took `thread` as its id has ended (its handle
/// signalled; GetExitCodeThread no longer STILL_ACTIVE). False for ids no
/// thread took yet.
bool thread_has_finished(ThreadId thread);

/// Creates the calling thread's queue if it has none (PeekMessage's side
/// effect). Returns the thread's id.
ThreadId ensure_message_queue();

/// PostThreadMessageW.
std::expected<void, Error> post_thread_message(ThreadId thread, std::uint32_t message,
                                               std::uintptr_t wparam, std::intptr_t lparam);
/// Posts a work item to `thread`'s queue; fails as post_thread_message.
std::expected<void, Error> post_thread_task(ThreadId thread, std::function<void()> task);

/// GetMessageW(no window, 0, 0): waits for the next message; false for
/// WM_QUIT.
bool get_message(Msg& msg);
/// TranslateMessage: nothing to translate without keyboard input.
void translate_message(const Msg& msg);
/// DispatchMessageW: runs the message's task, if any.
void dispatch_message(Msg& msg);
/// PostQuitMessage: WM_QUIT to the calling thread's queue.
void post_quit_message(int exit_code);

}  // namespace torvex::platform::win32
