#include "app/src/diagnostics/session.h"

#include "core/src/base/uuid.h"

namespace torvex::diagnostics {

const std::string& session_id() {
  // Function-local statics are made once even when threads race to them.
  static const std::string id = base::uuid_v7().to_string();
  return id;
}

const std::string& crash_report_release() {
  static const std::string release = std::string("torvex-desktop@") + kAppVersion;
  return release;
}

}  // namespace torvex::diagnostics
