/*
 * Brings up crash reporting and logging in one call, then gives the rest of the program access to
 * one shared crash client. Start-up makes the client first, then the log outputs, and last joins
 * the two with a sink that passes log events to the client. Client and log writer sit in one
 * record behind a mutex; the code copies a pointer out under the lock and does its flushing after
 * releasing it.
 */
#include "app/src/diagnostics/diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/src/diagnostics/crash_endpoint.h"
#include "app/src/diagnostics/diagnostics_context.h"
#include "app/src/diagnostics/fatal_handler.h"
#include "app/src/diagnostics/session.h"
#include "core/src/log/log.h"
#include "core/src/log/pipeline.h"
#include "platform/fs/fs.h"

namespace torvex::diagnostics {

namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "torvex_desktop_lib::diagnostics";
constexpr auto kFlushBound = 2000ms;

struct Process {
  std::mutex mutex;
  std::shared_ptr<CrashClient> client;           // guarded by mutex
  std::shared_ptr<log::DailyFileOutput> writer;  // guarded by mutex
};

// Never destroyed: the sender and writer threads run until the process ends.
Process& process() {
  static Process* p = new Process();
  return *p;
}

void write_stderr(const std::string& text) { std::fputs(text.c_str(), stderr); }

// Lines still queued for the file, and reports not yet sent, would be lost
// at a normal exit; both waits are bounded and end at once when idle.
void drain_at_exit() {
  // Copies keep both objects alive through the waits below, so the lock is not held for what can
  // be 4 s (two waits of 2000 ms).
  std::shared_ptr<log::DailyFileOutput> writer;
  std::shared_ptr<CrashClient> client;
  {
    std::lock_guard lock(process().mutex);
    writer = process().writer;
    client = process().client;
  }
  if (writer) writer->flush(kFlushBound);
  if (client) client->flush(kFlushBound);
}

// The lock is held across the whole creation, so racing callers get the same client and the fatal
// handler is given just that one.
std::shared_ptr<CrashClient> make_client_once() {
  Process& p = process();
  std::lock_guard lock(p.mutex);
  if (!p.client) {
    CrashClientOptions options;
    options.endpoint = configured_crash_endpoint();
    options.release = crash_report_release();
    p.client = std::make_shared<CrashClient>(std::move(options));
    install_fatal_handler(p.client);
  }
  return p.client;
}

}  // namespace

void init_diagnostics(const std::filesystem::path& log_dir) {
  (void)platform::fs::create_private_folders(log_dir);

  // Made before the log file is opened, so a termination later in start-up already has a client to
  // report through.
  std::shared_ptr<CrashClient> client = make_client_once();

  std::shared_ptr<log::DailyFileOutput> writer;
  auto opened = log::DailyFileOutput::open(log_dir, std::string(kLogFilePrefix), log::now());
  if (opened) {
    writer = std::move(*opened);
  } else {
    write_stderr(
        fmt::format("failed to open the Torvex log file; log_dir={}: {}; logging to the "
                    "console only\n",
                    log_dir.string(), opened.error()));
  }

  auto installed = log::install_outputs({log::filter_from_environment(), writer, true});
  if (!installed) {
    write_stderr(fmt::format("failed to initialize Torvex tracing; log_dir={}: {}\n",
                             log_dir.string(), installed.error()));
    // The outputs were not installed, so the writer opened above has no use and is stopped.
    // Returning here also keeps a refused second call from adding another sink, which would show
    // the client each event twice.
    if (writer) writer->stop();
    return;
  }
  log::add_sink([client](const log::Event& event) { client->observe(event); });

  {
    Process& p = process();
    std::lock_guard lock(p.mutex);
    if (p.writer && p.writer != writer) p.writer->stop();
    p.writer = writer;
  }
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit(drain_at_exit); });

  TORVEX_INFO(kTarget, "initialized Torvex file and console logging",
              log::display("path", log_dir.string()));
}

std::shared_ptr<CrashClient> crash_client() {
  std::lock_guard lock(process().mutex);
  return process().client;
}

void apply_crash_report_session_tags() {
  auto client = crash_client();
  // Checked first because building the context reads the setting and the command line, work that
  // is wasted when reporting is off.
  if (!client || !client->enabled()) return;
  client->set_tags(session_tags(build_diagnostics_context()));
}

void set_crash_report_user(std::optional<std::string_view> user_id) {
  auto client = crash_client();
  if (!client) return;
  client->set_user(user_id ? std::optional<std::string>(std::string(*user_id)) : std::nullopt);
}

void flush_crash_reports() {
  if (auto client = crash_client()) client->flush(kFlushBound);
}

}  // namespace torvex::diagnostics
