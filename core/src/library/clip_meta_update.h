#pragma once
// The user's edits of a clip's title, star and tags; an absent member leaves
// the stored value as it is.

#include <optional>
#include <string>
#include <vector>

namespace torvex::library {

struct ClipMetaUpdate {
  std::optional<std::string> title;
  std::optional<bool> starred;
  std::optional<std::vector<std::string>> tags;  // replaces the whole list
};

}  // namespace torvex::library
