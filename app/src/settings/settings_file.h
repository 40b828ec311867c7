#pragma once
// The settings file "settings.json" in the application-data folder: where
// it lies, the load with its fall-back to the defaults, and the crash-safe
// save. No copy is cached: every load reads and repairs the file again.
// Any thread may call these; writers that read, change and save take
// settings_write_lock() (app/src/settings/apply.h) around the whole change.

#include <expected>
#include <filesystem>
#include <string>

#include "app/src/records/app_config.h"

namespace torvex::settings {

/// Roaming application data / application identifier / "settings.json", or
/// the folder lookup's error text.
std::expected<std::filesystem::path, std::string> settings_path();

/// The repaired settings from the file; the defaults when the folder cannot
/// be resolved or the file is missing, unreadable or not UTF-8 (silently),
/// or does not read as settings (one warning). Never writes.
records::AppConfig load();

/// Repairs `config` and replaces the file with it (indented, no final
/// newline) through a temporary file beside it. A file that exists but does
/// not read as settings is first kept aside as "settings.json.unreadable-
/// <uuid>". Returns the repaired value written, or exactly one error text;
/// on error "settings.json" is untouched and no temporary file remains.
std::expected<records::AppConfig, std::string> save(const records::AppConfig& config);

}  // namespace torvex::settings
