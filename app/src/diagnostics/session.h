#pragma once
// Facts fixed for the life of the process: the session id and the release
// text that crash reports carry.

#include <string>

namespace torvex::diagnostics {

/// "0.8.0".
inline constexpr const char* kAppVersion = TORVEX_VERSION;

/// A version 7 UUID, lower-case with hyphens, made on first use and the
/// same for the rest of the process.
const std::string& session_id();

/// "torvex-desktop@0.8.0", made on first use.
const std::string& crash_report_release();

}  // namespace torvex::diagnostics
