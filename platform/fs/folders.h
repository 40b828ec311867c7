#pragma once
// Folder facts that differ between file systems and that callers must not
// guess: whether names fold letter case, where a volume's root is, and the
// user's own private folders. Any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace torvex::platform::fs {

/// Whether the file system treats names that differ only in letter case as
/// one name (NTFS does). Here the file systems compare names exactly, unless
/// the simulation says otherwise (platform/sim/fs.h).
bool names_fold_case();

/// Whether the existing folder `dir` is the root of its volume (a mount
/// point, or "/"). False when it cannot be read.
bool is_volume_root(const std::filesystem::path& dir);

/// Creates `dir` (one level) with mode 0700 when missing, then checks that it
/// is the user's own: refused when it is a symbolic link, not a folder,
/// another user's, or open to others, since another user could then plant
/// or read what goes in it. `what` names the folder in the error texts
/// ("temporary folder /run/x is a symbolic link").
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir,
                                                       std::string_view what);

}  // namespace torvex::platform::fs
