#pragma once
// Parsed JSON value (DOM). Integers stay apart from floats: non-negative
// integers are u64, negative ones i64, everything else f64. Objects are
// ordered by key bytes, so values assembled key by key come out sorted.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace torvex::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

/// A JSON number as the reader classified it.
struct Number {
  enum class Type : std::uint8_t { PosInt, NegInt, Float };
  Type type = Type::PosInt;
  std::uint64_t u = 0;  // PosInt
  std::int64_t i = 0;   // NegInt
  double f = 0;         // Float

  static Number pos(std::uint64_t v) { return {Type::PosInt, v, 0, 0}; }
  static Number neg(std::int64_t v) { return {Type::NegInt, 0, v, 0}; }
  static Number flt(double v) { return {Type::Float, 0, 0, v}; }
  bool operator==(const Number&) const = default;
};

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}
  Value(unsigned v) : Value(static_cast<std::uint64_t>(v)) {}
  Value(std::int64_t v);
  Value(std::uint64_t v) : v_(Number::pos(v)) {}
  Value(double v) : v_(Number::flt(v)) {}
  Value(Number n) : v_(n) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  /// Object member access; inserts `null` when missing. The value must be an
  /// object (a null value becomes an empty object first).
  Value& operator[](std::string_view key);
  /// Object member lookup; nullptr when missing or not an object.
  const Value* find(std::string_view key) const;
  /// Appends to an array (a null value becomes an empty array first).
  void push_back(Value v);

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

}  // namespace torvex::json
