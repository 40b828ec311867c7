#pragma once
// The process-wide log destination: the filter and the two outputs (daily
// file, then console on standard error) that every passing event is written
// to, installed once at start. Until then events go to a plain line on
// standard error and to the sinks only.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/log/file_output.h"
#include "core/src/log/filter.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"

namespace torvex::log {

/// The environment variable holding the filter directives.
inline constexpr std::string_view kFilterVariable = "TORVEX_LOG";

/// The filter of `directives` when they parse, else the default ("info").
Filter filter_or_default(std::optional<std::string_view> directives);

/// filter_or_default of $TORVEX_LOG.
Filter filter_from_environment();

struct Outputs {
  Filter filter;
  /// Null: no file output.
  std::shared_ptr<DailyFileOutput> file;
  /// The same line with ANSI colours on standard error.
  bool console = true;
};

/// Installs `outputs` as the single process-wide destination. Fails, and
/// changes nothing, when one is installed already.
std::expected<void, std::string> install_outputs(Outputs outputs);

/// The installed file output, if any.
std::shared_ptr<DailyFileOutput> installed_file_output();

/// Time source of event stamps; nullptr goes back to the system clock.
void set_clock(std::shared_ptr<platform::clock::Clock> clock);

/// The time an event emitted now is stamped with.
std::chrono::system_clock::time_point now();

namespace detail {

/// Writes one event to the file and console outputs that are on.
void write_outputs(const Event& event);

void set_console(bool on);

}  // namespace detail

}  // namespace torvex::log
