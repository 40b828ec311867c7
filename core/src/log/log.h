#pragma once
// Logging call API used by every module: a level, an explicit target
// ("torvex_desktop_lib::settings"), a fixed message text and named fields.
// Events below the process-wide filter are rejected before any field is
// formatted (the macros check `enabled` first).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/src/log/filter.h"
#include "core/src/log/level.h"

namespace torvex::log {

/// One named field. Display form is the value as text; debug form quotes and
/// escapes strings (`path="C:\\x"`), other values look the same in both.
struct Field {
  std::string name;
  std::string value;
  bool debug = false;
};

/// Writes `text` in the debug form: between double quotes, with `"`, `\`,
/// control characters (`\n`, `\u{1b}`) and bytes that are not UTF-8 (`\xff`)
/// escaped, so a value can never break the line it is written on.
std::string debug_quote(std::string_view text);

/// `text` with the values of bearer credentials, "token=" and "code="
/// parameters replaced by "[redacted]": every event's message and fields go
/// through it, so an address or header copied into a line leaks no secret.
std::string redact_secrets(std::string_view text);

template <typename T>
std::string field_text(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    return fmt::format("{}", value);
  }
}

/// A field in display form.
template <typename T>
Field display(std::string_view name, const T& value) {
  return Field{std::string(name), field_text(value), false};
}

/// A field in debug form (strings quoted).
template <typename T>
Field debug(std::string_view name, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{std::string(name), debug_quote(std::string_view(value)), true};
  } else {
    return Field{std::string(name), field_text(value), true};
  }
}

/// One event as handed to sinks. `spans` lists the open spans of the calling
/// thread, outermost first, each with its fields.
struct SpanInfo {
  std::string name;
  std::vector<Field> fields;
  std::string target;
  Level level = Level::Info;
};
struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<SpanInfo> spans;
  /// When the event was emitted (UTC wall clock, from the log's clock).
  std::chrono::system_clock::time_point time{};
  /// The emitting thread as the log shows it ("main", "ThreadId(07)", or
  /// the thread's full name).
  std::string thread;
};

/// True when an event of this level and target passes the process-wide filter.
/// Cheap (atomic loads) unless the filter has target directives.
bool enabled(Level level, std::string_view target);

/// Emits one event to the log outputs (core/src/log/pipeline.h) and every
/// sink. Events the filter rejects are dropped here too, so direct callers
/// need not check.
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

/// A span: while it lives, events of this thread carry its name and fields.
/// Spans nest; each must be destroyed on the thread that made it. A span the
/// filter rejects at construction is never entered.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::uint64_t id_ = 0;  // 0: not entered
};

/// A sink receives every event that passes the filter. Returns an id for
/// `remove_sink`. Sinks are called on the emitting thread, possibly from
/// several threads at once; they must not log, throw or add/remove sinks. A
/// call already under way on another thread may finish after `remove_sink`
/// returns, so a sink should own (share) whatever it touches.
using Sink = std::function<void(const Event&)>;
std::uint64_t add_sink(Sink sink);
void remove_sink(std::uint64_t id);

/// Replaces the filter with a simple minimum level (tests and start-up).
void set_min_level(Level level);

/// Replaces the process-wide filter.
void set_filter(const Filter& filter);

/// Turns the line on standard error on or off (on by default: plain until
/// the pipeline's console output is installed, coloured after).
void set_stderr_output(bool on);

/// Test helper: records every event emitted while it lives (from any thread),
/// and lowers the filter to TRACE for its lifetime. Captures nest; the
/// installed filter applies again once the last one ends.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  /// Events whose message equals `message`.
  std::vector<Event> find(std::string_view message) const;
  /// Value of field `name` of the first event with `message`, if any.
  std::optional<std::string> field(std::string_view message, std::string_view name) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint64_t sink_id_ = 0;
};

}  // namespace torvex::log

// Macros take the target, the message and any number of fields; the fields
// are only built when the event passes the filter.
#define TORVEX_LOG(level, target, message, ...)                         \
  do {                                                                  \
    if (::torvex::log::enabled((level), (target))) {                    \
      ::torvex::log::emit((level), (target), (message), {__VA_ARGS__}); \
    }                                                                   \
  } while (0)
#define TORVEX_TRACE(target, message, ...) \
  TORVEX_LOG(::torvex::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TORVEX_DEBUG(target, message, ...) \
  TORVEX_LOG(::torvex::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TORVEX_INFO(target, message, ...) \
  TORVEX_LOG(::torvex::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TORVEX_WARN(target, message, ...) \
  TORVEX_LOG(::torvex::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TORVEX_ERROR(target, message, ...) \
  TORVEX_LOG(::torvex::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
