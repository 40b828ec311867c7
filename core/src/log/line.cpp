#include "core/src/log/line.h"

#include <fmt/format.h>

namespace torvex::log {

namespace {

void append_fields(std::string& out, const std::vector<Field>& fields) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(f.name);
    out.push_back('=');
    out.append(f.value);
  }
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor, not a cast: times before 1970 must still round towards the past.
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss clock{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

std::string plain_line(const Event& event) {
  std::string out = utc_timestamp(event.time);
  out.append(fmt::format(" {:>5} ", level_name(event.level)));
  for (const auto& span : event.spans) {
    out.append(span.name);
    if (!span.fields.empty()) {
      out.push_back('{');
      append_fields(out, span.fields);
      out.push_back('}');
    }
    out.push_back(':');
  }
  if (!event.spans.empty()) out.push_back(' ');
  out.append(event.target);
  out.append(": ");
  out.append(event.message);
  for (const auto& f : event.fields) {
    out.push_back(' ');
    out.append(f.name);
    out.push_back('=');
    out.append(f.value);
  }
  out.push_back('\n');
  return out;
}

}  // namespace torvex::log
