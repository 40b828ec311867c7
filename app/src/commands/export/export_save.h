#pragma once
// Saving a rendered editor export: the raw MP4 bytes of a request either
// become a new library clip in the clips folder or replace the file the user
// chose. Runs on the blocking pool; the catalog locks itself.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/commands/library/library_state.h"
#include "app/src/dispatch/request.h"

namespace torvex::commands::exporting {

/// The header as text (see dispatch::header_value), percent-decoded, with
/// invalid UTF-8 replaced by U+FFFD. Absent when missing or unreadable.
std::optional<std::string> decoded_header_value(const dispatch::Headers& headers,
                                                std::string_view name);

/// The body of `save_exported_clip`: the new clip's id in library mode
/// ("x-into-library" is exactly "1"), else the written path.
std::expected<std::string, std::string> store_exported_clip(library::LibraryState& library,
                                                            const dispatch::Request& request);

}  // namespace torvex::commands::exporting
