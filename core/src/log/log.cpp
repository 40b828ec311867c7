#include "core/src/log/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/src/log/line.h"
#include "core/src/log/pipeline.h"

namespace torvex::log {

namespace {

// ---- debug form ----------------------------------------------------------

// Length of the well-formed UTF-8 sequence at the start of `text` and its code
// point, or 0 when the first byte does not start one.
std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not text.
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return 0;
  }
  return length;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// ---- process-wide state -------------------------------------------------

struct SinkEntry {
  std::uint64_t id;
  Sink sink;
};
using SinkList = std::vector<SinkEntry>;

struct Shared {
  // The installed filter; while a Capture lives it waits here and the
  // published floor is TRACE with no target check.
  std::mutex filter_mutex;
  Filter installed;  // guarded by filter_mutex
  int captures = 0;  // guarded by filter_mutex
  // Read by `enabled` only when the filter names targets.
  std::mutex target_filter_mutex;
  Filter target_filter;  // guarded by target_filter_mutex

  // Copy-on-write: emitters copy the pointer under the mutex and call the
  // sinks without it, so a slow sink never holds up registration.
  std::mutex sinks_mutex;
  std::uint64_t next_sink_id = 1;         // guarded by sinks_mutex
  std::shared_ptr<const SinkList> sinks;  // guarded by sinks_mutex
};

// Never destroyed: detached threads may still log while the process exits.
Shared& shared() {
  static Shared* state = new Shared();
  return *state;
}

// What the hot paths read without a lock; trivially constructed so they work
// even before (and after) static construction.
constinit std::atomic<std::uint8_t> g_floor{static_cast<std::uint8_t>(Level::Info)};
constinit std::atomic<bool> g_by_target{false};

// Called with filter_mutex held.
void publish_filter(Shared& s) {
  if (s.captures > 0) {
    g_by_target.store(false);
    g_floor.store(static_cast<std::uint8_t>(Level::Trace));
    return;
  }
  if (s.installed.by_target()) {
    {
      // The filter object must be in place before anyone is told to use it.
      std::lock_guard lock(s.target_filter_mutex);
      s.target_filter = s.installed;
    }
    g_floor.store(static_cast<std::uint8_t>(s.installed.floor()));
    g_by_target.store(true);
  } else {
    g_by_target.store(false);
    g_floor.store(static_cast<std::uint8_t>(s.installed.floor()));
  }
}

// ---- spans ---------------------------------------------------------------

struct OpenSpan {
  std::uint64_t id;
  SpanInfo info;
};

// Outermost first. Ids are per thread: a span only ever leaves the stack of
// the thread that entered it.
thread_local std::vector<OpenSpan> t_spans;
thread_local std::uint64_t t_next_span_id = 1;

std::vector<SpanInfo> current_spans() {
  std::vector<SpanInfo> spans;
  spans.reserve(t_spans.size());
  for (const auto& open : t_spans) spans.push_back(open.info);
  return spans;
}

void begin_capture() {
  Shared& s = shared();
  std::lock_guard lock(s.filter_mutex);
  ++s.captures;
  publish_filter(s);
}

void end_capture() {
  Shared& s = shared();
  std::lock_guard lock(s.filter_mutex);
  --s.captures;
  publish_filter(s);
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t length = utf8_sequence(text, c);
    if (length == 0) {
      out.append(fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0])));
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (is_control(c)) {
          out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)));
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) < g_floor.load(std::memory_order_acquire)) return false;
  if (!g_by_target.load(std::memory_order_acquire)) return true;
  Shared& s = shared();
  std::lock_guard lock(s.target_filter_mutex);
  return s.target_filter.allows(level, target);
}

// Credentials are long: shorter values are kept.
std::string redact_secrets(std::string_view text) {
  static constexpr std::string_view kMarks[] = {"token=", "code=", "Bearer ", "bearer "};
  auto secret_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '%';
  };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t best = std::string_view::npos;
    std::size_t best_len = 0;
    for (auto mark : kMarks) {
      auto at = text.find(mark, i);
      if (at < best) {
        best = at;
        best_len = mark.size();
      }
    }
    if (best == std::string_view::npos) break;
    std::size_t end = best + best_len;
    while (end < text.size() && secret_char(text[end])) ++end;
    // Short values (an exit "code=3") are no credentials.
    const bool secret = end - (best + best_len) >= 8;
    out.append(text.substr(i, best + best_len - i));
    out += secret ? std::string_view("[redacted]")
                  : text.substr(best + best_len, end - best - best_len);
    i = end;
  }
  if (i == 0) return std::string(text);
  out.append(text.substr(i));
  return out;
}

namespace {

bool may_hold_secret(std::string_view text) {
  return text.find("token=") != std::string_view::npos ||
         text.find("code=") != std::string_view::npos ||
         text.find("earer ") != std::string_view::npos;
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields) {
  if (!enabled(level, target)) return;
  std::string redacted_message;
  if (may_hold_secret(message)) {
    redacted_message = redact_secrets(message);
    message = redacted_message;
  }
  for (auto& field : fields) {
    if (may_hold_secret(field.value)) field.value = redact_secrets(field.value);
  }
  Event event{
      level, std::string(target),   std::string(message), std::move(fields), current_spans(),
      now(), current_thread_label()};
  detail::write_outputs(event);
  std::shared_ptr<const SinkList> sinks;
  {
    Shared& s = shared();
    std::lock_guard lock(s.sinks_mutex);
    sinks = s.sinks;
  }
  if (!sinks) return;
  for (const auto& entry : *sinks) entry.sink(event);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  if (!enabled(level, target)) return;
  id_ = t_next_span_id++;
  t_spans.push_back(
      OpenSpan{id_, SpanInfo{std::string(name), std::move(fields), std::string(target), level}});
}

Span::~Span() {
  if (id_ == 0) return;
  // Search from the top so that a span outliving an inner one (moved into
  // a longer-lived owner) removes itself and not its neighbour.
  auto it = std::find_if(t_spans.rbegin(), t_spans.rend(),
                         [&](const OpenSpan& open) { return open.id == id_; });
  if (it != t_spans.rend()) t_spans.erase(std::next(it).base());
}

std::uint64_t add_sink(Sink sink) {
  Shared& s = shared();
  std::lock_guard lock(s.sinks_mutex);
  auto next = s.sinks ? std::make_shared<SinkList>(*s.sinks) : std::make_shared<SinkList>();
  std::uint64_t id = s.next_sink_id++;
  next->push_back(SinkEntry{id, std::move(sink)});
  s.sinks = std::move(next);
  return id;
}

void remove_sink(std::uint64_t id) {
  Shared& s = shared();
  std::lock_guard lock(s.sinks_mutex);
  if (!s.sinks) return;
  auto next = std::make_shared<SinkList>(*s.sinks);
  std::erase_if(*next, [&](const SinkEntry& entry) { return entry.id == id; });
  s.sinks = std::move(next);
}

void set_min_level(Level level) { set_filter(Filter(level)); }

void set_filter(const Filter& filter) {
  Shared& s = shared();
  std::lock_guard lock(s.filter_mutex);
  s.installed = filter;
  publish_filter(s);
}

void set_stderr_output(bool on) { detail::set_console(on); }

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Event> events;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  begin_capture();
  // The sink shares the state, so a late call from another thread after
  // this Capture is gone still writes into live memory.
  sink_id_ = add_sink([state = state_](const Event& event) {
    std::lock_guard lock(state->mutex);
    state->events.push_back(event);
  });
}

Capture::~Capture() {
  remove_sink(sink_id_);
  end_capture();
}

std::vector<Event> Capture::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<Event> Capture::find(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Event> found;
  for (const auto& event : state_->events) {
    if (event.message == message) found.push_back(event);
  }
  return found;
}

std::optional<std::string> Capture::field(std::string_view message, std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& event : state_->events) {
    if (event.message != message) continue;
    for (const auto& f : event.fields) {
      if (f.name == name) return f.value;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace torvex::log
