#pragma once
// Where recordings land: the default clips folder under the local
// application data, and the process-wide override that an active storage
// location installs. Safe from any thread.

#include <filesystem>
#include <optional>

namespace torvex::adapters::recording {

/// $LOCALAPPDATA (else the temporary folder) / "Torvexd" / "clips". Nothing is
/// created or checked.
std::filesystem::path default_clips_dir();

/// The override while it or one of its ancestors exists (the override itself
/// is returned, even when only an ancestor exists), otherwise the default.
std::filesystem::path active_clips_dir();

/// Replaces the override; none clears it.
void set_active_clips_dir(std::optional<std::filesystem::path> dir);

}  // namespace torvex::adapters::recording
