/*
 * Reports an uncaught exception from inside the terminate handler and then lets termination go on.
 * Installation stores the client in a shared slot and hooks the handler; on termination the first
 * thread in describes the exception, sends the report and flushes the log file, each wait bounded.
 */
#include "app/src/diagnostics/fatal_handler.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/log/pipeline.h"

namespace torvex::diagnostics {

namespace {

using namespace std::chrono_literals;

struct Slot {
  std::mutex mutex;
  std::shared_ptr<CrashClient> client;  // guarded by mutex
  std::terminate_handler previous = nullptr;
};

Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

std::string demangle(const char* name) {
  int status = 0;
  // The returned buffer is allocated with malloc, hence the free below, which accepts null too.
  // When demangling fails the raw name is used.
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = (status == 0 && readable) ? readable : name;
  std::free(readable);
  return text;
}

void describe_current_exception(std::string& type, std::string& message) {
  std::exception_ptr current = std::current_exception();
  if (!current) {
    type = "std::terminate";
    message = "terminate called without an active exception";
    return;
  }
  const std::type_info* info = abi::__cxa_current_exception_type();
  type = info ? demangle(info->name()) : "unknown";
  try {
    // Rethrowing is how the exception's text is reached: a std::exception gives what(), while
    // "throw 42" gives type "int" and the message "uncaught exception of type int".
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "uncaught exception of type " + type;
  }
}

std::vector<std::string> current_backtrace() {
  // At most 64 frames are kept, starting with the handler's own. The symbol array is one malloc
  // block, so a single free releases it with its strings; if it is null, bare addresses are
  // listed.
  void* frames[64];
  int count = ::backtrace(frames, 64);
  std::vector<std::string> lines;
  char** symbols = ::backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    lines.emplace_back(symbols ? symbols[i] : fmt::format("{}", frames[i]));
  }
  std::free(symbols);
  return lines;
}

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  std::terminate_handler previous = slot().previous;
  // A second thread terminating, or a fault inside this handler, goes
  // straight to the usual handling.
  if (!entered.exchange(true)) {
    std::shared_ptr<CrashClient> client;
    {
      std::lock_guard lock(slot().mutex);
      client = slot().client;
    }
    if (client && client->enabled()) {
      std::string type;
      std::string message;
      describe_current_exception(type, message);
      client->capture_fatal(std::move(type), std::move(message), current_backtrace());
      client->flush(2000ms);
    }
    // The lines that led here are the ones worth having.
    if (auto file = log::installed_file_output()) file->flush(1000ms);
  }
  if (previous) previous();
  // A terminate handler must not return, so this covers a missing previous handler or one that
  // comes back.
  std::abort();
}

}  // namespace

void install_fatal_handler(std::shared_ptr<CrashClient> client) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  s.client = std::move(client);
  static std::once_flag once;
  // Hooking twice would store on_terminate as its own previous handler, and it would then call
  // itself without end.
  std::call_once(once, [&] { s.previous = std::set_terminate(on_terminate); });
}

}  // namespace torvex::diagnostics
