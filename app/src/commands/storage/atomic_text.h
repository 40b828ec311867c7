#pragma once
// Replacing a small file so that a crash or a full disk leaves the whole old
// text or the whole new one, never a truncated file. Any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace torvex::commands::storage {

/// Writes `text` to a temporary file beside `path`, flushes it and renames it
/// over `path`; the temporary file is removed on failure. Error: the file
/// stand-in's message.
std::expected<void, std::string> replace_file_text(const std::filesystem::path& path,
                                                   std::string_view text);

}  // namespace torvex::commands::storage
