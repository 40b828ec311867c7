/*
 * Describes storage locations and the progress of a move as plain structs, each with a descriptor
 * that maps its members to camelCase JSON keys. Neither struct checks or derives anything, so the
 * code that fills them is responsible for consistent values.
 */
#pragma once
// Command results of the storage locations: one location as listed and the
// background move's progress (also the "storage-move-progress" payload).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/src/json/record.h"

namespace torvex::records {

struct StorageLocation {
  std::string id;
  std::string path;
  std::string label;
  // Active and default are separate marks: a location can have one, both or neither.
  bool is_active = false;
  bool is_default = false;
  bool available = false;
  std::uint32_t clip_count = 0;
  // Has no unknown state, unlike the two volume figures below, where an empty optional must not be
  // read as zero.
  std::uint64_t used_bytes = 0;
  std::optional<std::uint64_t> free_bytes;   // unknown when the volume cannot be queried
  std::optional<std::uint64_t> total_bytes;  // likewise

  bool operator==(const StorageLocation&) const = default;
};

// The counters are stored as given; none is derived from the others or checked against total.
struct StorageMoveProgress {
  bool active = false;
  std::uint32_t total = 0;
  std::uint32_t completed = 0;
  std::uint32_t failed = 0;
  std::optional<std::string> current_title;
  std::optional<std::string> destination_id;
  // A default value has both active and done false, so active being false does not by itself mean
  // that a move has finished.
  bool done = false;
  std::optional<std::string> last_error;

  bool operator==(const StorageMoveProgress&) const = default;
};

}  // namespace torvex::records

namespace torvex::json {

template <>
struct RecordDesc<records::StorageLocation> {
  using R = records::StorageLocation;
  static constexpr std::string_view name = "StorageLocation";
  // Only the two volume figures are optional.
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("path", &R::path), required("label", &R::label),
      required("isActive", &R::is_active), required("isDefault", &R::is_default),
      required("available", &R::available), required("clipCount", &R::clip_count),
      required("usedBytes", &R::used_bytes), optional("freeBytes", &R::free_bytes),
      optional("totalBytes", &R::total_bytes));
};

template <>
struct RecordDesc<records::StorageMoveProgress> {
  using R = records::StorageMoveProgress;
  static constexpr std::string_view name = "StorageMoveProgress";
  static constexpr auto fields = std::make_tuple(
      required("active", &R::active), required("total", &R::total),
      required("completed", &R::completed), required("failed", &R::failed),
      optional("currentTitle", &R::current_title), optional("destinationId", &R::destination_id),
      required("done", &R::done), optional("lastError", &R::last_error));
};

}  // namespace torvex::json
