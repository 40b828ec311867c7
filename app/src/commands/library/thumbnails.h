#pragma once
// Clip thumbnails: the interface's poster frames stored as "<id>.jpg" and
// "<id>-sm.jpg" in "thumbs" of the default clips folder; only the full one's
// path is kept in the catalog.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/app/app_handle.h"
#include "app/src/commands/library/library_state.h"

namespace torvex::commands::library {

/// The grid thumbnail's path: a final ".jpg" (exact bytes) becomes "-sm.jpg",
/// otherwise "-sm.jpg" is appended.
std::string small_thumb_path(std::string_view thumb_path);

/// `save_thumbnail`: writes the decoded bytes for a catalog clip and answers
/// the written path. File work runs on the blocking pool.
std::expected<std::string, std::string> save_thumbnail(app::AppHandle& app, LibraryState& library,
                                                       std::string_view id,
                                                       std::string_view data_base64,
                                                       const std::optional<std::string>& variant);

}  // namespace torvex::commands::library
