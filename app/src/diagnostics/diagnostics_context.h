#pragma once
// The session diagnostics context: build and session facts that tag every
// crash report and that the interface reads to tag its own reports alike.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvex::diagnostics {

/// Fields in the order of the record's JSON form.
struct DiagnosticsContext {
  std::string session_id;
  std::string app_version;
  std::string release_channel;
  bool elevated = false;
  bool webview_hardware_acceleration = true;
  bool start_minimized = false;
  std::string os;
  std::string arch;

  bool operator==(const DiagnosticsContext&) const = default;
};

/// Where `webviewHardwareAcceleration` comes from. Without a source (or
/// after `nullptr`) it is `general.webviewHardwareAcceleration` of the
/// settings file as loaded now.
void set_hardware_acceleration_source(std::function<bool()> source);

/// True when one argument is byte for byte "--minimized".
bool has_minimized_argument(std::span<const std::string> arguments);

/// The process's arguments, the program path included (empty when they
/// cannot be read).
std::vector<std::string> process_arguments();

/// A fresh context: reads the setting, asks whether the process is
/// elevated and scans the command line, on every call.
DiagnosticsContext build_diagnostics_context();

/// The nine crash-report session tags of `context`, in order.
std::vector<std::pair<std::string, std::string>> session_tags(const DiagnosticsContext& context);

}  // namespace torvex::diagnostics
