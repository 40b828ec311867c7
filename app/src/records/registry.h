#pragma once
// Named table of the record types the dev tool can read and write. Each
// entry holds type-erased readers and writers of one type, so the tool can
// exercise any record by name without knowing its C++ type.
//
// Registration is explicit: `register_all_records()` fills the process-wide
// table (self-registering static objects would be dropped by the linker
// from a static library).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/codec.h"
#include "core/src/json/value.h"

namespace torvex::records {

struct RecordEntry {
  /// JSON text -> the record read, written in `style`; or the reader's
  /// failure (with its position suffix).
  std::function<json::Result<std::string>(std::string_view, json::Style)> read_text;
  /// Parsed value -> the record read, written in `style`; or the failure.
  std::function<json::Result<std::string>(const json::Value&, json::Style)> read_value;
  /// Text of the type's default value in the given style; empty when the
  /// type has no defaults worth showing.
  std::function<json::Result<std::string>(json::Style)> defaults;
};

/// Entries by type name; adding a name again replaces the earlier entry.
class Registry {
 public:
  /// Registers T without defaults.
  template <typename T>
  void add(std::string name) {
    entries_.insert_or_assign(std::move(name), make_entry<T>());
  }
  /// Registers T; `defaults` writes the value `make_default` returns.
  template <typename T>
  void add_with_defaults(std::string name, std::function<T()> make_default) {
    RecordEntry e = make_entry<T>();
    e.defaults = [make = std::move(make_default)](json::Style style) {
      return json::to_text(make(), style);
    };
    entries_.insert_or_assign(std::move(name), std::move(e));
  }

  /// The entry registered under `name`, or nullptr.
  const RecordEntry* find(std::string_view name) const;
  /// Registered names in ascending byte order.
  std::vector<std::string> names() const;

 private:
  template <typename T>
  static RecordEntry make_entry() {
    RecordEntry e;
    e.read_text = [](std::string_view text, json::Style style) -> json::Result<std::string> {
      auto v = json::from_text<T>(text);
      if (!v) return std::unexpected(v.error());
      return json::to_text(*v, style);
    };
    e.read_value = [](const json::Value& value, json::Style style) -> json::Result<std::string> {
      auto v = json::from_value<T>(value);
      if (!v) return std::unexpected(v.error());
      return json::to_text(*v, style);
    };
    return e;
  }

  std::map<std::string, RecordEntry, std::less<>> entries_;
};

/// The process-wide table the dev tool uses.
Registry& registry();

/// Registers T in the process-wide table, without defaults.
template <typename T>
void register_record(std::string name) {
  registry().add<T>(std::move(name));
}

/// Registers T with defaults: value-initialised, or what `make_default` gives.
template <typename T>
void register_record_with_defaults(
    std::string name, std::function<T()> make_default = [] { return T{}; }) {
  registry().add_with_defaults<T>(std::move(name), std::move(make_default));
}

/// The shared encodings: TimeTuple, Uuid and every wire enumeration.
void register_foundation_records();

/// Fills the process-wide table with every area's records.
void register_all_records();

}  // namespace torvex::records
