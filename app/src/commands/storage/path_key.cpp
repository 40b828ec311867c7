#include "app/src/commands/storage/path_key.h"

#include <sys/stat.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <vector>

#include "app/src/adapters/library/clip_library.h"
#include "platform/fs/folders.h"

namespace torvex::commands::storage {
namespace {

// The text with invalid UTF-8 replaced, lower-cased by the full mapping when
// `lower` is set.
std::string key_text(std::string_view text, bool lower) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> wide(text.size() + 1);
  int32_t wide_len = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);

  if (lower) {
    // Full mappings may grow a string (U+0130 lower-cases to two units).
    std::vector<UChar> lowered(static_cast<std::size_t>(wide_len) * 3 + 1);
    status = U_ZERO_ERROR;
    const int32_t lower_len = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                           wide.data(), wide_len, "", &status);
    if (U_FAILURE(status)) return std::string(text);
    wide = std::move(lowered);
    wide_len = lower_len;
  }

  std::string out(static_cast<std::size_t>(wide_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, wide.data(), wide_len,
              &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace

std::string normalize_path_key(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  while (!slashed.empty() && slashed.back() == '/') slashed.pop_back();
  // Lower-casing on a file system that tells "Clips" from "clips" would make
  // two folders one, and a move between them would move nothing.
  return key_text(slashed, platform::fs::names_fold_case());
}

std::string path_key_of(const std::filesystem::path& path) {
  return normalize_path_key(adapters::library::path_text_lossy(path));
}

bool key_within(std::string_view key, std::string_view folder_key) {
  if (!key.starts_with(folder_key)) return false;
  return key.size() == folder_key.size() || key[folder_key.size()] == '/';
}

bool path_or_ancestor_exists(const std::filesystem::path& path) {
  // The walk stops at the location's own volume: a folder deleted from a
  // present drive can be made again, but above the volume's root lies the
  // folder an unplugged drive was mounted on, and above a removed folder
  // whatever held it; neither says the location is there.
  std::filesystem::path probe = path;
  bool first = true;
  while (!probe.empty()) {
    struct stat st{};
    if (::stat(probe.c_str(), &st) == 0) return first || platform::fs::is_volume_root(probe);
    auto parent = probe.parent_path();
    if (parent == probe) break;
    probe = std::move(parent);
    first = false;
  }
  return false;
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace torvex::commands::storage
