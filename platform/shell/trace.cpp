/*
 * Turns each recorded operation into one JSON line and appends it to the file named at
 * construction. The line is built in full before the mutex is taken, so threads wait on each other
 * only for the open, write and close, and their lines do not interleave. If the file cannot be
 * opened, the line is dropped and the caller is not told.
 */
#include "platform/shell/trace.h"

#include <cstdlib>

#include <fmt/format.h>

namespace torvex::platform::shell {
namespace {

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

Trace::Trace(std::string path) : path_(std::move(path)) {}

Trace Trace::from_environment() {
  const char* p = std::getenv("TORVEX_SHELL_TRACE");
  return Trace(p ? p : "");
}

void Trace::record(std::string_view op, std::string_view name,
                   const std::vector<std::string>& args) {
  if (path_.empty()) return;
  std::string line = "{\"op\":";
  append_json_string(line, op);
  line += ",\"name\":";
  append_json_string(line, name);
  line += ",\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) line.push_back(',');
    append_json_string(line, args[i]);
  }
  line += "]}\n";
  std::lock_guard lock(mutex_);
  // Opened per line so a crash loses at most the line being written.
  if (std::FILE* f = std::fopen(path_.c_str(), "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace torvex::platform::shell
