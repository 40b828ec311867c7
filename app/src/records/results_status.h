/*
 * Pairs three small state structs, and one type from the diagnostics namespace, with their JSON
 * keys. The structs are plain data without checks, so whoever fills them keeps their members
 * consistent. Each RecordDesc specialization lists the keys and marks which of them are optional.
 */
#pragma once
// Command results about the application and the machine: the diagnostics
// context (its type lives with the diagnostics), the forced-update gate, the
// elevated-input helper's state and the disk usage. Written compact,
// camelCase keys.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "app/src/diagnostics/diagnostics_context.h"
#include "core/src/json/record.h"

namespace torvex::records {

/// The forced-update gate: `required` once the service rejected this build.
struct UpgradeStatus {
  // False by default, so a gate that was never filled in does not demand an update.
  bool required = false;
  // Can be empty even while required is true; the type does not link the two.
  std::optional<std::string> minimum_version;
  std::string current_version;

  bool operator==(const UpgradeStatus&) const = default;
};

/// The elevated-input helper's state.
struct InputHostStatus {
  // The five flags are independent as far as the type goes, so one cannot be inferred from
  // another.
  bool installed = false;
  bool update_required = false;
  bool legacy_tasks = false;
  bool enabled = false;
  bool active = false;
  // Empty means there is no error text, which differs from a present but empty text.
  std::optional<std::string> error;

  bool operator==(const InputHostStatus&) const = default;
};

struct DiskUsage {
  // A 500 GB disk has 500,000,000,000 bytes, far beyond the 4,294,967,295 that 32 bits can hold.
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  // Stored as given, not worked out from the other two.
  std::uint64_t used_bytes = 0;

  bool operator==(const DiskUsage&) const = default;
};

}  // namespace torvex::records

namespace torvex::json {

// Code that needs the JSON form of this type has to include this header, not just the one that
// defines the type.
template <>
struct RecordDesc<diagnostics::DiagnosticsContext> {
  using R = diagnostics::DiagnosticsContext;
  static constexpr std::string_view name = "DiagnosticsContext";
  static constexpr auto fields = std::make_tuple(
      required("sessionId", &R::session_id), required("appVersion", &R::app_version),
      required("releaseChannel", &R::release_channel), required("elevated", &R::elevated),
      required("webviewHardwareAcceleration", &R::webview_hardware_acceleration),
      required("startMinimized", &R::start_minimized), required("os", &R::os),
      required("arch", &R::arch));
};

template <>
struct RecordDesc<records::UpgradeStatus> {
  using R = records::UpgradeStatus;
  static constexpr std::string_view name = "UpgradeStatus";
  // minimumVersion is the only key that may go without a value.
  static constexpr auto fields = std::make_tuple(required("required", &R::required),
                                                 optional("minimumVersion", &R::minimum_version),
                                                 required("currentVersion", &R::current_version));
};

template <>
struct RecordDesc<records::InputHostStatus> {
  using R = records::InputHostStatus;
  static constexpr std::string_view name = "InputHostStatus";
  static constexpr auto fields = std::make_tuple(
      required("installed", &R::installed), required("updateRequired", &R::update_required),
      required("legacyTasks", &R::legacy_tasks), required("enabled", &R::enabled),
      required("active", &R::active), optional("error", &R::error));
};

template <>
struct RecordDesc<records::DiskUsage> {
  using R = records::DiskUsage;
  static constexpr std::string_view name = "DiskUsage";
  static constexpr auto fields =
      std::make_tuple(required("totalBytes", &R::total_bytes),
                      required("freeBytes", &R::free_bytes), required("usedBytes", &R::used_bytes));
};

}  // namespace torvex::json
