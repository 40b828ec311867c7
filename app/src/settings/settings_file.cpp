/*
 * Reads and writes the settings document as UTF-8 JSON, passing it through normalize in both
 * directions. A load answers every failure with the defaults, while a save reports the step that
 * failed. Saving writes the new text to a temporary file, sets aside an existing file that load
 * would discard, then moves the new one into place. Nothing here takes the settings lock itself,
 * so a caller may hold it across both load and save.
 */
#include "app/src/settings/settings_file.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "app/src/settings/defaults.h"
#include "app/src/settings/normalize.h"
#include "core/src/base/uuid.h"
#include "core/src/json/codec.h"
#include "core/src/json/utf8.h"
#include "core/src/log/log.h"
#include "platform/fs/fs.h"
#include "platform/known_folders/known_folders.h"

namespace torvex::settings {
namespace {

constexpr const char* kTarget = "torvex_desktop_lib::settings";

// The whole file as bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  // Binary mode stops newline translation, so the bytes checked are the bytes on disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::filesystem::path sibling(const std::filesystem::path& path, const std::string& suffix) {
  std::filesystem::path p = path;
  // += extends the file name itself, where / would add a path component.
  p += suffix;
  return p;
}

// A present file the load would throw away. Saving over it would lose the
// user's only copy, so it is moved aside first.
std::expected<void, std::string> keep_unreadable_aside(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is missing still counts as
  // present and is moved aside.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  // These are the same three tests load() applies. The two must stay in step, or a file that
  // load() rejects would be overwritten.
  if (auto bytes = read_bytes(path);
      bytes && json::is_valid_utf8(*bytes) && json::from_text<records::AppConfig>(*bytes)) {
    return {};
  }
  // A fresh uuid per copy keeps earlier set-aside files from being overwritten.
  const auto kept = sibling(path, ".unreadable-" + base::uuid_v7().to_string());
  if (auto moved = platform::fs::replace_file(path, kept); !moved) {
    return std::unexpected(moved.error().message);
  }
  TORVEX_WARN(kTarget, "kept unreadable settings file aside", log::debug("path", path.string()),
              log::debug("kept", kept.string()));
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> settings_path() {
  auto dir = platform::known_folders::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "settings.json";
}

records::AppConfig load() {
  auto path = settings_path();
  if (!path) return defaults();
  auto bytes = read_bytes(*path);
  if (!bytes || !json::is_valid_utf8(*bytes)) return defaults();
  auto parsed = json::from_text<records::AppConfig>(*bytes);
  if (!parsed) {
    TORVEX_WARN(kTarget, "failed to parse app config; using defaults",
                log::debug("path", path->string()), log::debug("error", parsed.error()));
    return defaults();
  }
  return normalize(std::move(*parsed));
}

std::expected<records::AppConfig, std::string> save(const records::AppConfig& config) {
  records::AppConfig repaired = normalize(config);
  auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  if (auto made = platform::fs::create_private_folders(path->parent_path()); !made) {
    return std::unexpected(made.error().message);
  }
  auto text = json::to_text_pretty(repaired);
  if (!text) return std::unexpected(text.error());

  // Same folder, so the final move is a rename within one file system.
  const auto temp = sibling(*path, "." + base::uuid_v7().to_string() + ".tmp");
  if (auto written = platform::fs::write_file_durably(temp, *text); !written) {
    platform::fs::remove_file_quietly(temp);
    return std::unexpected(written.error().message);
  }
  // Done only after the new text is written, so a failed write leaves the old file where it is.
  if (auto kept = keep_unreadable_aside(*path); !kept) {
    platform::fs::remove_file_quietly(temp);
    return std::unexpected(kept.error());
  }
  if (auto moved = platform::fs::replace_file(temp, *path); !moved) {
    platform::fs::remove_file_quietly(temp);
    return std::unexpected(moved.error().message);
  }
  TORVEX_DEBUG(kTarget, "saved app config", log::debug("path", path->string()),
               log::debug("hotkey", repaired.recording.hotkey_clip),
               log::display("clip_length_seconds", repaired.recording.clip_length_seconds));
  // The repaired value goes back to the caller, since it may differ from the one passed in.
  return repaired;
}

}  // namespace torvex::settings
