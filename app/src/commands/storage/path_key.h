#pragma once
// How storage code compares folders: by path key, never by raw text, so
// "D:\Clips\" and "D:/Clips" are one folder (and "d:/clips" too where the
// file system folds case). Any thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace torvex::commands::storage {

/// Backslashes become "/", every trailing "/" goes, then, where the file
/// system folds letter case (platform/fs/folders.h), the full Unicode
/// lower-case mapping (root locale) applies; invalid UTF-8 becomes U+FFFD.
std::string normalize_path_key(std::string_view path);

/// The path key of a path (its text with invalid UTF-8 replaced).
std::string path_key_of(const std::filesystem::path& path);

/// Whether `key` is `folder_key` or lies below it.
bool key_within(std::string_view key, std::string_view folder_key);

/// Whether the folder has readable metadata (links followed), or, once it is
/// gone, the root of the volume it was on: the nearest folder above it that
/// exists counts only when it is a volume root. An empty path is false.
bool path_or_ancestor_exists(const std::filesystem::path& path);

/// True when the path is a folder, or a link to one.
bool is_folder(const std::filesystem::path& path);

}  // namespace torvex::commands::storage
