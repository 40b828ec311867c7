/*
 * Keeps a single on/off flag as a small text file. The reader and the writer both take the path
 * from flag_file(), so they agree on the location, and both pass its error on unchanged. The
 * writer replaces the whole file, and the reader compares the whole content with one exact text.
 */
#include "platform/autostart/autostart.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/fs/fs.h"
#include "platform/known_folders/known_folders.h"

namespace torvex::platform::autostart {
namespace {

constexpr std::string_view kEnabled = "enabled\n";
constexpr std::string_view kDisabled = "disabled\n";

}  // namespace

std::expected<std::filesystem::path, std::string> flag_file() {
  auto dir = known_folders::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "autostart";
}

std::expected<bool, std::string> is_enabled() {
  auto file = flag_file();
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  if (!std::filesystem::exists(*file, ec)) {
    // exists() returns false for a failed query too; only ec separates that from a missing file,
    // which counts as disabled.
    if (ec) return std::unexpected(ec.message());
    return false;
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file->string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Any other content, even "enabled" without its newline, reads as false.
  return text == kEnabled;
}

std::expected<void, std::string> set_enabled(bool enabled) {
  auto file = flag_file();
  if (!file) return std::unexpected(file.error());
  if (auto made = fs::create_folders(file->parent_path()); !made) {
    return std::unexpected(made.error().message);
  }
  // A crash mid-write must not leave a torn flag.
  if (auto written = fs::replace_file_contents(*file, enabled ? kEnabled : kDisabled); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

}  // namespace torvex::platform::autostart
