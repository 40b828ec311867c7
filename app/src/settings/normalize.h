#pragma once
// The repair pass every settings value goes through after it is read and
// before it is stored or used: clamps, trims, list clean-up and the
// voice-chat back-fill. Pure and total.

#include <string>
#include <vector>

#include "app/src/records/app_config.h"

namespace torvex::settings {

/// The repaired settings; normalize(normalize(c)) == normalize(c).
records::AppConfig normalize(records::AppConfig config);

/// Trimmed names, empty ones and ASCII-case-insensitive repeats dropped,
/// at most 16, in first-seen order.
std::vector<std::string> normalized_process_names(const std::vector<std::string>& names);

/// Trimmed rows, empty and ASCII-case-insensitive repeated process names
/// dropped, empty labels derived from the process name, volumes capped at
/// 200, at most 16 rows.
std::vector<records::AudioApplicationMixConfig> normalized_app_mix(
    const std::vector<records::AudioApplicationMixConfig>& rows);

}  // namespace torvex::settings
