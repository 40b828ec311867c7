/*
 * Passes messages from the web interface to the logger under one target, turning the level word
 * into a log level first.
 */
#include "app/src/system/frontend_log.h"

#include "core/src/log/log.h"

namespace torvex::system {

log::Level frontend_log_level(std::string_view level) {
  if (level == "error") return log::Level::Error;
  if (level == "warn") return log::Level::Warn;
  if (level == "debug") return log::Level::Debug;
  return log::Level::Info;
}

void write_frontend_log(std::string_view level, std::string_view message,
                        const std::optional<std::string>& context) {
  // Without a context the field is still passed, as empty text.
  TORVEX_LOG(frontend_log_level(level), "webview", message,
             log::display("context", context ? std::string_view(*context) : std::string_view()));
}

}  // namespace torvex::system
