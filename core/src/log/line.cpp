/*
 * Builds the text of one log line from an Event. format_line passes each part of the event through
 * a LineBuilder, which escapes text and wraps it in colour codes when asked. The thread column
 * takes its width from the caller; plain_line gets it from a process-wide atomic, which it first
 * raises to fit the event's own label. The column therefore widens as longer labels turn up, while
 * lines already built keep their narrower one.
 */
#include "core/src/log/line.h"

#include <atomic>

#include <fmt/format.h>

#include "core/src/base/thread.h"

namespace torvex::log {

namespace {

// Longest thread label printed so far; only ever grows.
constinit std::atomic<std::size_t> g_thread_width{0};

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// Error leaves the switch for the shared return, so a value outside the enum also comes out red.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      break;
  }
  return "\x1b[31m";
}

// Characters, not bytes: a continuation byte adds nothing to the width.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // In UTF-8 "é" is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, giving 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// styled and plain escape their text; raw does not, so it must only receive separators and padding
// made here, never event text.
class LineBuilder {
 public:
  explicit LineBuilder(Colour colour) : colour_(colour == Colour::Ansi) {}

  void styled(std::string_view style, std::string_view text) {
    // Codes are appended directly because escaping would turn their ESC byte into visible text.
    if (colour_) out_.append(style);
    append_escaped_controls(out_, text);
    if (colour_) out_.append(kReset);
  }
  void plain(std::string_view text) { append_escaped_controls(out_, text); }
  void raw(char c) { out_.push_back(c); }
  void raw(std::string_view text) { out_.append(text); }

  void fields(const std::vector<Field>& fields, bool leading_space) {
    bool first = true;
    for (const auto& f : fields) {
      if (leading_space || !first) raw(' ');
      first = false;
      styled(kItalic, f.name);
      if (colour_) {
        styled(kDim, "=");
      } else {
        raw('=');
      }
      plain(f.value);
    }
  }

  // Moves the buffer out, so this must be the last call on a builder.
  std::string take() { return std::move(out_); }

 private:
  bool colour_;
  std::string out_;
};

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor, not a cast: times before 1970 must still round towards the past.
  auto micros = floor<microseconds>(time);
  // One microsecond before 1970 floors to 1969-12-31, leaving a clock of 23:59:59.999999 rather
  // than a negative time.
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss clock{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

void append_escaped_controls(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out.append("\\n");
    } else if (byte == '\r') {
      out.append("\\r");
    } else if (byte == '\t') {
      out.append("\\t");
    } else if (byte < 0x20 || byte == 0x7F) {
      out.append(fmt::format("\\u{:04x}", byte));
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080-U+009F) include NEXT LINE, which some viewers
      // break lines on.
      out.append(fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1])));
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
}

std::string current_thread_label() {
  std::string_view name = base::current_thread_name();
  if (!name.empty()) return std::string(name);
  std::uint64_t number = base::current_thread_number();
  if (number == 1) return "main";
  return fmt::format("ThreadId({:02})", number);
}

std::size_t note_thread_width(std::string_view label) {
  std::size_t width = char_count(label);
  std::size_t seen = g_thread_width.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this width is stored or another thread
  // has stored one at least as large.
  while (seen < width &&
         !g_thread_width.compare_exchange_weak(seen, width, std::memory_order_relaxed)) {
  }
  // After a successful exchange seen still holds the old, smaller value: 4 with a label of 12
  // returns 12, while 15 returns 15.
  return std::max(seen, width);
}

std::size_t thread_name_width() { return g_thread_width.load(std::memory_order_relaxed); }

std::string format_line(const Event& event, std::size_t thread_width, Colour colour) {
  LineBuilder line(colour);
  line.styled(kDim, utc_timestamp(event.time));
  line.raw(' ');
  line.styled(level_colour(event.level), fmt::format("{:>5}", level_name(event.level)));
  line.raw(' ');
  std::size_t name_width = char_count(event.thread);
  // The sizes are unsigned, so the check keeps the subtraction from wrapping; a label wider than
  // the column is printed whole.
  if (name_width < thread_width) line.raw(std::string(thread_width - name_width, ' '));
  line.styled(kDim, event.thread);
  line.raw(' ');
  // A span load with id=7 around a span parse gives "load{id=7}:parse:".
  for (const auto& span : event.spans) {
    line.styled(kBold, span.name);
    if (!span.fields.empty()) {
      line.styled(kBold, "{");
      line.fields(span.fields, false);
      line.styled(kBold, "}");
    }
    if (colour == Colour::Ansi) {
      line.styled(kDim, ":");
    } else {
      line.raw(':');
    }
  }
  if (!event.spans.empty()) line.raw(' ');
  line.styled(kDim, std::string(event.target) + ":");
  line.raw(' ');
  line.plain(event.message);
  line.fields(event.fields, true);
  // The one line feed that is not escaped, which ends the line.
  line.raw('\n');
  return line.take();
}

std::string plain_line(const Event& event) {
  return format_line(event, note_thread_width(event.thread), Colour::Off);
}

}  // namespace torvex::log
