/*
 * Collects the facts that describe this run and turns them into crash-report tags. The session id
 * and version stay fixed, while elevation, the acceleration setting and the command line are
 * looked up again on each build. The acceleration value comes from a replaceable callback shared
 * behind a mutex, with the settings file as the fallback.
 */
#include "app/src/diagnostics/diagnostics_context.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "app/src/diagnostics/session.h"
#include "app/src/settings/settings_file.h"
#include "platform/elevation/elevation.h"

namespace torvex::diagnostics {

namespace {

struct Source {
  std::mutex mutex;
  std::function<bool()> hardware_acceleration;  // guarded by mutex
};

Source& source() {
  static Source* s = new Source();
  return *s;
}

bool hardware_acceleration_now() {
  // Working on a copy also lets the callback replace the source without deadlock. A call already
  // under way may therefore still use the old callback after a new one is set.
  std::function<bool()> read;
  {
    std::lock_guard lock(source().mutex);
    read = source().hardware_acceleration;
  }
  // Called without the lock: reading the settings file takes a while.
  return read ? read() : settings::load().general.webview_hardware_acceleration;
}

std::string_view flag(bool value) { return value ? "true" : "false"; }

}  // namespace

void set_hardware_acceleration_source(std::function<bool()> read) {
  std::lock_guard lock(source().mutex);
  source().hardware_acceleration = std::move(read);
}

bool has_minimized_argument(std::span<const std::string> arguments) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [](const std::string& arg) { return arg == "--minimized"; });
}

// The kernel ends each argument with a NUL byte, so the text is cut at those. For "a\0b\0" the
// loop yields "a" and "b", then start is 4, the size, and it stops. An empty argument between two
// NULs is kept as an empty string.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

DiagnosticsContext build_diagnostics_context() {
  auto arguments = process_arguments();
  return DiagnosticsContext{
      .session_id = session_id(),
      .app_version = kAppVersion,
      .release_channel = "stable",
      .elevated = platform::elevation::is_elevated(),
      .webview_hardware_acceleration = hardware_acceleration_now(),
      .start_minimized = has_minimized_argument(arguments),
      .os = "windows",
      .arch = "x86_64",
  };
}

// Eight tags come from the context's eight fields; "app.layer" is a constant. A vector of pairs
// keeps the order, which a sorted map would lose.
std::vector<std::pair<std::string, std::string>> session_tags(const DiagnosticsContext& context) {
  return {
      {"app.layer", "native"},
      {"app.version", context.app_version},
      {"release.channel", context.release_channel},
      {"session.id", context.session_id},
      {"process.elevated", std::string(flag(context.elevated))},
      {"webview.hardware_acceleration", std::string(flag(context.webview_hardware_acceleration))},
      {"startup.minimized", std::string(flag(context.start_minimized))},
      {"os", context.os},
      {"arch", context.arch},
  };
}

}  // namespace torvex::diagnostics
