#pragma once
// The first icon of an executable at 256 x 256 as a "data:image/png;base64,"
// address. Every icon, bitmap and device context taken is given back on
// every path. Caller's thread.

#include <optional>
#include <string>
#include <string_view>

namespace torvex::adapters::recording::game_detection {

/// None when the path is empty or 260 UTF-16 units or longer, or when any
/// step of the extraction fails.
std::optional<std::string> executable_icon_data_url(std::string_view exe_path);

}  // namespace torvex::adapters::recording::game_detection
