#pragma once
// What one crash report holds and its JSON text (the format is described in
// docs/logging.md).

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/log/log.h"

namespace torvex::diagnostics {

/// A log event kept to give the next report its history.
struct Breadcrumb {
  std::chrono::system_clock::time_point time;
  log::Level level = log::Level::Info;
  std::string category;  // the event's target
  std::string message;
  std::vector<log::Field> fields;
};

struct CrashSpan {
  std::string name;
  std::vector<log::Field> fields;
};

/// An error event of the program's own code, or a fatal error.
struct CrashEvent {
  enum class Severity : bool { Error, Fatal };
  Severity severity = Severity::Error;
  std::chrono::system_clock::time_point time;
  std::string exception_type;  // the log target, or the C++ exception type
  std::string message;
  std::string target;  // empty for a fatal error
  std::vector<log::Field> fields;
  std::vector<CrashSpan> spans;  // the program's own spans around the event
  std::string thread;
  std::vector<std::string> backtrace;  // fatal errors only
};

/// The process-wide part of every report.
struct ReportScope {
  std::string release;
  std::string environment;
  std::vector<std::pair<std::string, std::string>> tags;  // in order
  std::optional<std::string> user_id;
  std::vector<Breadcrumb> breadcrumbs;  // oldest first
};

/// The compact JSON of one report with a fresh event id. Text that is not
/// UTF-8 has its bad bytes replaced by U+FFFD.
std::string report_json(const CrashEvent& event, const ReportScope& scope);

}  // namespace torvex::diagnostics
