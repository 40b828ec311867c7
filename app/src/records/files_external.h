#pragma once
// Documents from outside the application: the Steam store's application
// details, the Epic Games launcher's install manifests and Discord's
// application record. Read only; one bad entry fails the whole document.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/src/json/record.h"

namespace torvex::records {

/// The store's details of one application (all other keys are skipped).
struct StoreAppData {
  std::optional<std::string> type;
  std::optional<std::string> header_image;

  bool operator==(const StoreAppData&) const = default;
};

/// One entry of the store's answer.
struct StoreAppItem {
  bool success = false;
  std::optional<StoreAppData> data;

  bool operator==(const StoreAppItem&) const = default;
};

/// Application id (text) -> entry; a later duplicate id replaces an earlier one.
using StoreAppDetails = std::map<std::string, StoreAppItem>;

json::Result<StoreAppDetails> read_store_app_details(std::string_view body);

/// One launcher install manifest; keys in the launcher's capitalisation.
struct EpicManifest {
  std::string display_name;
  std::string install_location;
  std::string launch_executable;
  std::vector<std::string> app_categories;

  bool operator==(const EpicManifest&) const = default;
};

json::Result<EpicManifest> read_epic_manifest(std::string_view text);

/// Discord's application record.
struct DiscordApplication {
  std::string id;
  std::optional<std::string> icon;

  bool operator==(const DiscordApplication&) const = default;
};

json::Result<DiscordApplication> read_discord_application(std::string_view body);

}  // namespace torvex::records

namespace torvex::json {

template <>
struct RecordDesc<records::StoreAppData> {
  using R = records::StoreAppData;
  static constexpr std::string_view name = "Data";
  static constexpr auto fields =
      std::make_tuple(optional("type", &R::type), optional("header_image", &R::header_image));
};

// `data` is defaulted so the positional form may end before it.
template <>
struct RecordDesc<records::StoreAppItem> {
  using R = records::StoreAppItem;
  static constexpr std::string_view name = "Item";
  static constexpr auto fields =
      std::make_tuple(required("success", &R::success), defaulted("data", &R::data));
};

template <>
struct RecordDesc<records::EpicManifest> {
  using R = records::EpicManifest;
  static constexpr std::string_view name = "EpicManifest";
  static constexpr auto fields = std::make_tuple(
      required("DisplayName", &R::display_name), required("InstallLocation", &R::install_location),
      defaulted("LaunchExecutable", &R::launch_executable),
      defaulted("AppCategories", &R::app_categories));
};

template <>
struct RecordDesc<records::DiscordApplication> {
  using R = records::DiscordApplication;
  static constexpr std::string_view name = "Application";
  static constexpr auto fields =
      std::make_tuple(required("id", &R::id), optional("icon", &R::icon));
};

}  // namespace torvex::json
