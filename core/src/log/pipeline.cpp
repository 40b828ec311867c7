#include "core/src/log/pipeline.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/src/log/line.h"

namespace torvex::log {

namespace {

struct State {
  std::mutex mutex;
  bool installed = false;                         // guarded by mutex
  std::shared_ptr<DailyFileOutput> file;          // guarded by mutex
  std::shared_ptr<platform::clock::Clock> clock;  // guarded by mutex
  std::mutex stderr_mutex;
};

// Never destroyed: detached threads may still log while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

// Hot-path flags, read without the lock.
constinit std::atomic<bool> g_console_on{true};
constinit std::atomic<bool> g_colour{false};
// Installed once and never replaced; State keeps it alive for good.
constinit std::atomic<DailyFileOutput*> g_file{nullptr};
constinit std::atomic<bool> g_has_clock{false};

void write_stderr(std::string_view line) {
  std::lock_guard lock(state().stderr_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Filter filter_or_default(std::optional<std::string_view> directives) {
  if (!directives) return Filter();
  return Filter::parse(*directives).value_or(Filter());
}

Filter filter_from_environment() {
  const char* value = std::getenv(std::string(kFilterVariable).c_str());
  return filter_or_default(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::expected<void, std::string> install_outputs(Outputs outputs) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.installed) return std::unexpected(std::string("a log destination is already installed"));
    s.installed = true;
    s.file = outputs.file;
    g_file.store(s.file.get(), std::memory_order_release);
  }
  g_colour.store(outputs.console, std::memory_order_relaxed);
  g_console_on.store(outputs.console, std::memory_order_relaxed);
  set_filter(outputs.filter);
  return {};
}

std::shared_ptr<DailyFileOutput> installed_file_output() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.file;
}

void set_clock(std::shared_ptr<platform::clock::Clock> clock) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  g_has_clock.store(clock != nullptr, std::memory_order_release);
  s.clock = std::move(clock);
}

std::chrono::system_clock::time_point now() {
  if (!g_has_clock.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  std::shared_ptr<platform::clock::Clock> clock;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    clock = s.clock;
  }
  return clock ? clock->now_system() : std::chrono::system_clock::now();
}

namespace detail {

void write_outputs(const Event& event) {
  bool console = g_console_on.load(std::memory_order_relaxed);
  DailyFileOutput* file = g_file.load(std::memory_order_acquire);
  if (!console && !file) return;

  std::size_t width = note_thread_width(event.thread);
  if (file) file->submit(event.time, format_line(event, width, Colour::Off));
  if (console) {
    Colour colour = g_colour.load(std::memory_order_relaxed) ? Colour::Ansi : Colour::Off;
    write_stderr(format_line(event, width, colour));
  }
}

void set_console(bool on) { g_console_on.store(on, std::memory_order_relaxed); }

}  // namespace detail

}  // namespace torvex::log
