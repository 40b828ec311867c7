/*
 * Starts named threads over pthreads and keeps track of the detached ones. spawn_named hands name
 * and body to the new thread in a heap object; the thread names itself, frees that object and runs
 * the body. spawn_detached wraps the body in a count that wait_for_detached_threads watches under
 * one mutex. Names and numbers are held in thread-local storage, so reading them needs no lock.
 */
#include "core/src/base/thread.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/sim/threads.h"

namespace torvex::base {
namespace {

// Linux rejects thread names longer than 15 bytes (16 with the terminator).
constexpr std::size_t kOsNameBytes = 15;

thread_local std::string t_name;

void apply_name(std::string full_name) {
  std::string os_name = full_name.substr(0, kOsNameBytes);
  // Cut on a character boundary so the OS name stays valid UTF-8.
  if (full_name.size() > kOsNameBytes) {
    // Looks at the first byte cut off: if it is a continuation byte, the cut falls inside a
    // character, and one more byte is dropped until it does not. With 8 ASCII bytes followed by
    // two-byte characters, the 15-byte cut backs off to 14.
    while (!os_name.empty() &&
           (static_cast<unsigned char>(full_name[os_name.size()]) & 0xc0) == 0x80) {
      os_name.pop_back();
    }
  }
  pthread_setname_np(pthread_self(), os_name.c_str());
  t_name = std::move(full_name);
}

struct Start {
  std::string name;
  std::function<void()> body;
};

// Takes ownership of the Start object passed as arg. Being noexcept, it turns an exception from
// the body into std::terminate.
void* run_thread(void* arg) noexcept {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  apply_name(std::move(start->name));
  std::function<void()> body = std::move(start->body);
  start.reset();
  body();
  return nullptr;
}

std::string spawn_error(std::string_view name, int error) {
  return fmt::format("failed to spawn thread {}: {}", name, std::generic_category().message(error));
}

// Never destroyed: a detached thread may end after static teardown began.
struct DetachedThreads {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};

DetachedThreads& detached_threads() {
  // The function-local static makes the first call safe from several threads at once, and the
  // object is reached by pointer so that no destructor runs at exit.
  static auto* threads = new DetachedThreads;
  return *threads;
}

}  // namespace

NamedThread::NamedThread(pthread_t handle, std::string name)
    : handle_(handle), joinable_(true), name_(std::move(name)) {}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_),
      joinable_(std::exchange(other.joinable_, false)),
      name_(std::move(other.name_)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // The old thread must be joined before its handle is overwritten; afterwards nothing could
    // join it.
    join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
    name_ = std::move(other.name_);
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

void NamedThread::join() {
  if (!joinable_) {
    return;
  }
  joinable_ = false;
  pthread_join(handle_, nullptr);
}

void NamedThread::detach() {
  if (!joinable_) {
    return;
  }
  joinable_ = false;
  pthread_detach(handle_);
}

std::expected<NamedThread, std::string> spawn_named(std::string full_name,
                                                    std::function<void()> body,
                                                    std::optional<std::size_t> stack_size) {
  // Asked before anything is allocated, so an injected failure has nothing to release.
  if (auto error = platform::sim::threads::spawn_failure()) {
    return std::unexpected(spawn_error(full_name, *error));
  }
  pthread_attr_t attr;
  if (int error = pthread_attr_init(&attr); error != 0) {
    return std::unexpected(spawn_error(full_name, error));
  }
  if (stack_size) {
    if (int error = pthread_attr_setstacksize(&attr, *stack_size); error != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(spawn_error(full_name, error));
    }
  }
  // The name is copied, because both the error text and the returned handle still need it.
  auto start = std::make_unique<Start>(Start{full_name, std::move(body)});
  pthread_t handle{};
  int error = pthread_create(&handle, &attr, run_thread, start.get());
  pthread_attr_destroy(&attr);
  if (error != 0) {
    return std::unexpected(spawn_error(full_name, error));
  }
  // Released only after pthread_create succeeded; on failure the unique_ptr still owns the object
  // and frees it.
  start.release();  // the new thread owns it now
  return NamedThread(handle, std::move(full_name));
}

std::expected<void, std::string> spawn_detached(std::string full_name, std::function<void()> body) {
  auto& threads = detached_threads();
  {
    std::lock_guard held(threads.mutex);
    // Counted before the thread exists. Counting afterwards would let a waiter see zero while the
    // thread is already running, or let a quick body decrement first.
    ++threads.running;
  }
  auto counted = [body = std::move(body), &threads] {
    body();
    std::lock_guard held(threads.mutex);
    --threads.running;
    threads.ended.notify_all();
  };
  auto thread = spawn_named(std::move(full_name), std::move(counted));
  if (!thread) {
    std::lock_guard held(threads.mutex);
    // The wrapped body will never run, so its count is taken back here, and a waiter is woken in
    // case this was the last one.
    --threads.running;
    threads.ended.notify_all();
    return std::unexpected(std::move(thread.error()));
  }
  thread->detach();
  return {};
}

bool wait_for_detached_threads(std::chrono::milliseconds timeout) {
  auto& threads = detached_threads();
  std::unique_lock held(threads.mutex);
  // The predicate is checked before waiting and after each wake-up, so a count already at zero
  // returns at once and spurious wake-ups do no harm.
  return threads.ended.wait_for(held, timeout, [&threads] { return threads.running == 0; });
}

std::string spawn_failure_reason(std::string_view error) {
  // Searches from the end, so a name that itself contains a colon and a space does not matter:
  // "failed to spawn thread a: b: Invalid argument" gives "Invalid argument". Text without the
  // separator comes back whole.
  const auto colon = error.rfind(": ");
  return std::string(colon == std::string_view::npos ? error : error.substr(colon + 2));
}

void set_current_thread_name(std::string full_name) { apply_name(std::move(full_name)); }

std::string_view current_thread_name() { return t_name; }

std::uint64_t current_thread_number() {
  static std::atomic<std::uint64_t> next{2};
  // Zero means not asked yet; the shared counter starts at 2 because 1 is kept for the main
  // thread.
  thread_local std::uint64_t number = 0;
  if (number == 0) {
    // The main thread's id equals the process id, whoever asks first.
    number = gettid() == getpid() ? 1 : next.fetch_add(1);
  }
  return number;
}

}  // namespace torvex::base
