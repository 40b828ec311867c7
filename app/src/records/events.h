#pragma once
// The events pushed to the interface: their names, the three payload records
// that are not command results, and the free payloads assembled key by key
// (their keys come out in byte order, whatever order they were added in).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/src/json/record.h"
#include "core/src/json/value.h"

namespace torvex::records {

enum class Event : std::uint8_t {
  RecordingStatus,
  ClipSaved,
  ClipSaveFailed,
  RecordingToggleFailed,
  RecordingError,
  NeedsAdmin,
  WindowVisibility,
  BeforeExit,
  OauthCallback,
  InputHostStatus,
  WhisperModelProgress,
  DiarizeModelProgress,
  CloudSyncStatus,
  InstalledGamesUpdated,
  MicMonitorLevel,
  StorageMoveProgress,
};

/// Names in the order of `Event`; the interface subscribes by these texts.
inline constexpr std::array<std::string_view, 16> kEventNames{
    "torvex://recording-status",
    "torvex://clip-saved",
    "torvex://clip-save-failed",
    "torvex://recording-toggle-failed",
    "torvex://recording-error",
    "torvex://needs-admin",
    "torvex://window-visibility",
    "torvex://before-exit",
    "torvex://oauth-callback",
    "torvex://input-host-status",
    "torvex://whisper-model-progress",
    "torvex://diarize-model-progress",
    "cloud-sync://status",
    "installed-games://updated",
    "mic-monitor-level",
    "storage-move-progress",
};

constexpr std::string_view event_name(Event event) {
  return kEventNames[static_cast<std::size_t>(event)];
}

/// The payload text of events without a payload.
inline constexpr std::string_view kNullPayload = "null";

/// A failure's error text as the failing operation reports it.
struct FailureMessagePayload {
  std::string message;

  bool operator==(const FailureMessagePayload&) const = default;
};

/// Microphone levels in dBFS; a level that is not finite is written as null.
struct MicLevel {
  float raw_dbfs = 0;
  float processed_dbfs = 0;

  bool operator==(const MicLevel&) const = default;
};

/// Bytes of a model download received so far and expected.
struct ModelDownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;

  bool operator==(const ModelDownloadProgress&) const = default;
};

/// A payload assembled key by key; written with its keys in byte order.
class FreePayload {
 public:
  FreePayload& set(std::string_view key, std::string_view text);
  FreePayload& set(std::string_view key, const char* text) {
    return set(key, std::string_view(text));
  }
  FreePayload& set(std::string_view key, bool flag);

  const json::Value& value() const { return value_; }
  /// Compact text.
  std::string text() const;

 private:
  json::Value value_ = json::Value::object();
};

/// "torvex://recording-error": {error, game}.
FreePayload recording_error_payload(std::string_view error, std::string_view game);
/// "torvex://needs-admin": {game}.
FreePayload needs_admin_payload(std::string_view game);
/// "torvex://window-visibility": {reason, visible}.
FreePayload window_visibility_payload(std::string_view reason, bool visible);

}  // namespace torvex::records

namespace torvex::json {

template <>
struct RecordDesc<records::FailureMessagePayload> {
  using R = records::FailureMessagePayload;
  static constexpr std::string_view name = "FailureMessagePayload";
  static constexpr auto fields = std::make_tuple(required("message", &R::message));
};

template <>
struct RecordDesc<records::MicLevel> {
  using R = records::MicLevel;
  static constexpr std::string_view name = "MicLevel";
  static constexpr auto fields = std::make_tuple(required("rawDbfs", &R::raw_dbfs),
                                                 required("processedDbfs", &R::processed_dbfs));
};

template <>
struct RecordDesc<records::ModelDownloadProgress> {
  using R = records::ModelDownloadProgress;
  static constexpr std::string_view name = "ModelDownloadProgress";
  static constexpr auto fields =
      std::make_tuple(required("downloaded", &R::downloaded), required("total", &R::total));
};

}  // namespace torvex::json
