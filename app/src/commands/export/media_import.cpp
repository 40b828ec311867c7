/*
 * Turns the path of a picked media file into a private copy with a fresh name. import_media_file
 * checks the source, makes the target folder, asks imported_file_name for a name and copies; the
 * first step that fails ends the import with a text from import_failure. Nothing is created on
 * disk until the source has proved to be a regular file.
 */
#include "app/src/commands/export/media_import.h"

#include <filesystem>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/adapters/recording/clips_folders.h"
#include "core/src/base/uuid.h"
#include "core/src/json/utf8.h"
#include "platform/fs/fs.h"

namespace torvex::commands::exporting {
namespace {

namespace fs = std::filesystem;

// Lowers with the root locale, so "I" becomes "i" whatever the user's language; non-ASCII letters
// are lowered too.
std::string lower_case(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::unexpected<std::string> import_failure(std::string_view what, std::string_view detail) {
  return std::unexpected(fmt::format("import_editor_media: {}{}", what, detail));
}

}  // namespace

std::string imported_file_name(std::string_view src_path) {
  std::string extension = fs::path(src_path).extension().string();
  if (!extension.empty()) extension.erase(0, 1);  // the dot
  // Checked before lower_case, because ICU would turn bad bytes into U+FFFD and hide them.
  if (extension.empty() || !json::is_valid_utf8(extension)) extension = "bin";
  return fmt::format("{}.{}", base::uuid_v7().to_string(), lower_case(extension));
}

std::expected<std::string, std::string> import_media_file(std::string_view src_path) {
  struct stat st{};
  const std::string src(src_path);
  // stat follows symbolic links, so a link to a regular file passes while a folder does not.
  if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return import_failure("not a file: ", src_path);
  }
  const fs::path dir = adapters::recording::active_clips_dir() / "imports";
  if (auto made = platform::fs::create_folders(dir); !made) {
    return import_failure("could not create imports folder: ", made.error().message);
  }
  const fs::path copy = dir / imported_file_name(src_path);
  if (auto copied = platform::fs::copy_to_new_file(src, copy); !copied) {
    return import_failure("copy failed: ", copied.error().message);
  }
  return adapters::library::path_text_lossy(copy);
}

}  // namespace torvex::commands::exporting
