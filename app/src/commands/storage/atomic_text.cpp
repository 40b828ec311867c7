/*
 * Writes the new text to a sibling file and renames it over the target only after that write
 * succeeded, so a failure on the way leaves the old content in place.
 */
#include "app/src/commands/storage/atomic_text.h"

#include "core/src/base/uuid.h"
#include "platform/fs/fs.h"

namespace torvex::commands::storage {

std::expected<void, std::string> replace_file_text(const std::filesystem::path& path,
                                                   std::string_view text) {
  // Same folder, so the final move is a rename within one file system.
  auto temp = path;
  // A fresh id per call keeps concurrent writers off each other's temporary file.
  temp += "." + base::uuid_v7().to_string() + ".tmp";
  if (auto written = platform::fs::write_file_durably(temp, text); !written) {
    platform::fs::remove_file_quietly(temp);
    return std::unexpected(written.error().message);
  }
  if (auto moved = platform::fs::replace_file(temp, path); !moved) {
    platform::fs::remove_file_quietly(temp);
    return std::unexpected(moved.error().message);
  }
  return {};
}

}  // namespace torvex::commands::storage
