/*
 * Writes one crash event and its scope as a single JSON object. report_json() drives one
 * json::Writer in two ways, through the helpers of ReportWriter and directly through raw(), so the
 * order of calls is the order of the output and each begin needs its matching end. String values
 * pass through valid_utf8() on the way.
 */
#include "app/src/diagnostics/crash_report.h"

#include "core/src/base/uuid.h"
#include "core/src/json/utf8.h"
#include "core/src/json/writer.h"
#include "core/src/log/line.h"

namespace torvex::diagnostics {

namespace {

// The JSON writer copies bytes as they are; a report must stay valid JSON
// whatever a log field held.
std::string valid_utf8(std::string_view text) {
  if (json::is_valid_utf8(text)) return std::string(text);
  std::string out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    std::size_t n = json::utf8_sequence_length(p, end);
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is replaced and
    // skipped, so the loop still advances and the text after it is kept: "ab", 0xFF, "cd" keeps
    // both halves.
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++p;
    } else {
      out.append(p, n);
      p += n;
    }
  }
  return out;
}

std::string_view level_word(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return "trace";
    case log::Level::Debug:
      return "debug";
    case log::Level::Info:
      return "info";
    case log::Level::Warn:
      return "warning";
    case log::Level::Error:
      break;
  }
  // Error leaves the switch by break and lands here, which also gives the function a result on
  // every path.
  return "error";
}

class ReportWriter {
 public:
  void text(std::string_view key, std::string_view value) {
    w_.key(key);
    w_.string_value(valid_utf8(value));
  }
  void fields(std::string_view key, const std::vector<log::Field>& fields) {
    w_.key(key);
    w_.begin_object();
    for (const auto& f : fields) text(f.name, f.value);
    w_.end_object();
  }
  json::Writer& raw() { return w_; }

 private:
  json::Writer w_;
};

}  // namespace

std::string report_json(const CrashEvent& event, const ReportScope& scope) {
  ReportWriter r;
  json::Writer& w = r.raw();
  w.begin_object();
  // A new id is made on each call, so writing the same event twice would give two reports with
  // different ids.
  std::string id = base::uuid_v7().to_string();
  std::erase(id, '-');
  r.text("event_id", id);
  r.text("timestamp", log::utc_timestamp(event.time));
  r.text("kind", "exception");
  r.text("level", event.severity == CrashEvent::Severity::Fatal ? "fatal" : "error");
  r.text("release", scope.release);
  r.text("environment", scope.environment);
  r.text("platform", "native");
  w.key("exception");
  w.begin_object();
  r.text("type", event.exception_type);
  r.text("value", event.message);
  r.text("mechanism", event.severity == CrashEvent::Severity::Fatal ? "terminate" : "log");
  // This key is left out when there are no frames, unlike target and user, which are written as
  // null when they have no value.
  if (!event.backtrace.empty()) {
    w.key("backtrace");
    w.begin_array();
    for (const auto& frame : event.backtrace) w.string_value(valid_utf8(frame));
    w.end_array();
  }
  w.end_object();
  r.text("message", event.message);
  // CrashClient::capture_fatal() sets no target, so its reports take the null branch.
  if (event.target.empty()) {
    w.key("target");
    w.null_value();
  } else {
    r.text("target", event.target);
  }
  r.fields("fields", event.fields);
  w.key("spans");
  w.begin_array();
  for (const auto& span : event.spans) {
    w.begin_object();
    r.text("name", span.name);
    r.fields("fields", span.fields);
    w.end_object();
  }
  w.end_array();
  r.text("thread", event.thread);
  w.key("tags");
  w.begin_object();
  for (const auto& [name, value] : scope.tags) r.text(name, value);
  w.end_object();
  w.key("user");
  if (scope.user_id) {
    w.begin_object();
    r.text("id", *scope.user_id);
    w.end_object();
  } else {
    w.null_value();
  }
  w.key("breadcrumbs");
  w.begin_array();
  // The client copies its breadcrumbs from oldest to newest, and this loop keeps that order.
  for (const auto& crumb : scope.breadcrumbs) {
    w.begin_object();
    r.text("timestamp", log::utc_timestamp(crumb.time));
    r.text("level", level_word(crumb.level));
    r.text("category", crumb.category);
    r.text("message", crumb.message);
    r.fields("data", crumb.fields);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // Nothing above can fail: only paths make the writer fail.
  return w.take().value_or(std::string("{}"));
}

}  // namespace torvex::diagnostics
