#pragma once
// Copies a media file the user picked in the editor into "imports" of the
// clips folder, where the bridge's asset scope lets the interface read it.

#include <expected>
#include <string>
#include <string_view>

namespace torvex::commands::exporting {

/// "<uuid v7>.<lower-case extension>" ("bin" when there is none or it is not
/// UTF-8).
std::string imported_file_name(std::string_view src_path);

/// The body of `import_editor_media`: the copy's path.
std::expected<std::string, std::string> import_media_file(std::string_view src_path);

}  // namespace torvex::commands::exporting
