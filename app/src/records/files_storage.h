#pragma once
// The storage-location registry "storage-locations.json": the locations the
// user added and the active one. Written with a 2-space indent.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/src/json/record.h"

namespace torvex::records {

struct RegisteredLocation {
  std::string id;  // "loc-" and a UUID
  std::string path;
  std::string label;

  bool operator==(const RegisteredLocation&) const = default;
};

struct StorageRegistry {
  std::vector<RegisteredLocation> locations;
  std::string active_id;

  bool operator==(const StorageRegistry&) const = default;
};

/// Reads the whole file text; `{}` is an empty registry.
json::Result<StorageRegistry> read_storage_registry(std::string_view text);
/// The file's text.
std::string write_storage_registry(const StorageRegistry& registry);

}  // namespace torvex::records

namespace torvex::json {

template <>
struct RecordDesc<records::RegisteredLocation> {
  using R = records::RegisteredLocation;
  static constexpr std::string_view name = "RegisteredLocation";
  static constexpr auto fields = std::make_tuple(required("id", &R::id), required("path", &R::path),
                                                 required("label", &R::label));
};

template <>
struct RecordDesc<records::StorageRegistry> {
  using R = records::StorageRegistry;
  static constexpr std::string_view name = "StorageRegistry";
  static constexpr auto fields =
      std::make_tuple(defaulted("locations", &R::locations), defaulted("activeId", &R::active_id));
};

}  // namespace torvex::json
