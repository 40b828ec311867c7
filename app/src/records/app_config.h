/*
 * Holds the settings document as plain value structs, together with the `RecordDesc` tables that
 * tie JSON keys to members. Reading starts at `AppConfig` and descends through its sections. The
 * tables decide what a missing key means: `required` fails the read, while `defaulted` supplies a
 * value. The key strings are the stored format, so renaming a member is harmless but renaming its
 * key makes existing documents read differently.
 */
#pragma once
// The settings document: the root `AppConfig` and its small sections
// `general`, `cloud`, `customGames` and `watermark`. `null` is accepted for
// no key of these records.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/src/records/recording_config.h"
#include "core/src/json/record.h"

namespace torvex::records {

struct GeneralConfig {
  std::string theme;
  std::string language;
  bool webview_hardware_acceleration = true;
  bool discord_presence = true;
  bool free_memory_when_hidden = true;
  // The same 250 stands in the `localCapGb` entry of the field table. This one serves a
  // default-constructed struct, that one a document without the key, so change both together.
  std::uint32_t local_cap_gb = 250;  // gibibytes

  bool operator==(const GeneralConfig&) const = default;
};

/// Member defaults are the reader's defaults for a missing `cloud` key.
struct CloudConfig {
  bool automatic_sync = false;
  bool sync_while_recording = false;
  bool sync_while_game_running = false;
  // The 10 applies when the whole `cloud` section is missing. A `cloud` object that is present but
  // lacks `maxRetryAttempts` does not fall back to it, because that key is required.
  std::uint32_t max_retry_attempts = 10;
  bool backup_onboarding_completed = false;

  bool operator==(const CloudConfig&) const = default;
};

struct CustomGame {
  std::string name;
  std::string path;

  bool operator==(const CustomGame&) const = default;
};

/// Member defaults are the reader's defaults for a missing `watermark` key.
struct WatermarkConfig {
  bool enabled = true;
  // Plain text rather than an enum, so reading checks that it is a string and not that it names a
  // known position.
  std::string position = "top_right";

  bool operator==(const WatermarkConfig&) const = default;
};

struct AppConfig {
  RecordingConfig recording;
  GeneralConfig general;
  CloudConfig cloud;
  std::vector<CustomGame> custom_games;
  WatermarkConfig watermark;

  // Compares member by member down through the sections. `custom_games` compares as a vector, so
  // the same games in another order count as a change.
  bool operator==(const AppConfig&) const = default;
};

}  // namespace torvex::records

namespace torvex::json {

template <>
struct RecordDesc<records::GeneralConfig> {
  using R = records::GeneralConfig;
  static constexpr std::string_view name = "GeneralConfig";
  // `theme` and `language` have no fallback, and neither has the `general` section itself. The
  // remaining entries pass a function that gives the default, since a bare `defaulted` would not
  // yield true or 250.
  static constexpr auto fields = std::make_tuple(
      required("theme", &R::theme), required("language", &R::language),
      defaulted(
          "webviewHardwareAcceleration", &R::webview_hardware_acceleration, +[] { return true; }),
      defaulted(
          "discordPresence", &R::discord_presence, +[] { return true; }),
      defaulted(
          "freeMemoryWhenHidden", &R::free_memory_when_hidden, +[] { return true; }),
      defaulted("localCapGb", &R::local_cap_gb, +[] { return std::uint32_t{250}; }));
};

template <>
struct RecordDesc<records::CloudConfig> {
  using R = records::CloudConfig;
  static constexpr std::string_view name = "CloudConfig";
  // Four keys are required once the section exists. `backupOnboardingCompleted` alone may be
  // missing and then reads false.
  static constexpr auto fields =
      std::make_tuple(required("automaticSync", &R::automatic_sync),
                      required("syncWhileRecording", &R::sync_while_recording),
                      required("syncWhileGameRunning", &R::sync_while_game_running),
                      required("maxRetryAttempts", &R::max_retry_attempts),
                      defaulted("backupOnboardingCompleted", &R::backup_onboarding_completed));
};

template <>
struct RecordDesc<records::CustomGame> {
  using R = records::CustomGame;
  static constexpr std::string_view name = "CustomGame";
  static constexpr auto fields =
      std::make_tuple(required("name", &R::name), required("path", &R::path));
};

template <>
struct RecordDesc<records::WatermarkConfig> {
  using R = records::WatermarkConfig;
  static constexpr std::string_view name = "WatermarkConfig";
  static constexpr auto fields =
      std::make_tuple(required("enabled", &R::enabled), required("position", &R::position));
};

template <>
struct RecordDesc<records::AppConfig> {
  using R = records::AppConfig;
  static constexpr std::string_view name = "AppConfig";
  // A document needs at least `recording` and `general`. A missing `cloud` or `watermark` takes
  // that struct's member defaults, for example 10 retries and `top_right`, and missing
  // `customGames` gives an empty list.
  static constexpr auto fields =
      std::make_tuple(required("recording", &R::recording), required("general", &R::general),
                      defaulted("cloud", &R::cloud), defaulted("customGames", &R::custom_games),
                      defaulted("watermark", &R::watermark));
};

}  // namespace torvex::json
