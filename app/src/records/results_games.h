#pragma once
// One installed or user-added game as the game commands list it, and the
// order of those lists.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/src/records/enums.h"
#include "core/src/json/record.h"

namespace torvex::records {

struct InstalledGame {
  std::string id;
  std::string name;
  std::string launcher;
  std::string install_path;
  std::optional<std::string> steam_app_id;
  std::optional<std::string> icon_data_url;
  InstalledGameKind kind = InstalledGameKind::Unknown;
  std::optional<std::string> art_url;

  bool operator==(const InstalledGame&) const = default;
};

/// Stable sort by name with A-Z folded to lower case, then by launcher, then
/// by install path (byte order, no folding).
void sort_installed_games(std::vector<InstalledGame>& games);

}  // namespace torvex::records

namespace torvex::json {

template <>
struct RecordDesc<records::InstalledGame> {
  using R = records::InstalledGame;
  static constexpr std::string_view name = "InstalledGame";
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("name", &R::name), required("launcher", &R::launcher),
      required("installPath", &R::install_path), optional("steamAppId", &R::steam_app_id),
      optional("iconDataUrl", &R::icon_data_url), required("kind", &R::kind),
      optional("artUrl", &R::art_url));
};

}  // namespace torvex::json
