#pragma once
// The source a record reads from: JSON text (TextReader) or an already
// parsed value (ValueReader). Both give the same failure texts except where
// the two must differ (duplicates, over-long arrays, enum shapes); messages
// carry no position, the text entry points append " at line L column C".

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "core/src/json/value.h"

namespace torvex::json {

template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

class Reader {
 public:
  virtual ~Reader() = default;

  /// True when reading JSON text (duplicates possible, keys in text order).
  virtual bool from_text() const = 0;

  /// Kind of the next value without consuming it.
  virtual Result<Kind> peek() = 0;
  virtual Result<void> read_null() = 0;
  virtual Result<bool> read_bool() = 0;
  virtual Result<Number> read_number() = 0;
  virtual Result<std::string> read_string() = 0;

  /// Opens an array; then `next_element` before each element: true when one
  /// follows, false once the array closed.
  virtual Result<void> enter_array() = 0;
  virtual Result<bool> next_element() = 0;
  /// Closes an array of which exactly `consumed` elements were read; more
  /// elements are an error.
  virtual Result<void> end_fixed_array(std::size_t consumed) = 0;

  /// Opens an object; then `next_key` gives each key (its value follows), or
  /// nullopt once the object closed.
  virtual Result<void> enter_object() = 0;
  virtual Result<std::optional<std::string>> next_key() = 0;

  /// Single-key object form of an enumeration: gives the key, its value
  /// follows; `leave_enum_object` closes it.
  virtual Result<std::string> enter_enum_object() = 0;
  virtual Result<void> leave_enum_object() = 0;

  /// Skips the next value whole.
  virtual Result<void> skip() = 0;
  /// Describes the next value for an "invalid type" text ("integer `5`").
  virtual Result<std::string> unexpected() = 0;
  /// A syntax failure at the next value: text readers count its first byte as read, so the
  /// position suffix points at it.
  virtual std::unexpected<std::string> fail_at_next(std::string message) = 0;
};

/// "invalid type: <found>, expected <what>" for the next value.
std::unexpected<std::string> invalid_type(Reader& r, std::string_view what);

/// Debug form of a text (Rust-like): quotes, escapes of `"`, `\`, controls.
std::string quoted_for_message(std::string_view text);
/// Description of a value for "invalid type" texts.
std::string describe(const Value& v);
std::string describe(const Number& n);

}  // namespace torvex::json
