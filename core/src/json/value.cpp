/*
 * Builds and searches DOM values in place; mutating access turns a null into the container it
 * needs, and std::get throws std::bad_variant_access for any other wrong kind.
 */
#include "core/src/json/value.h"

namespace torvex::json {

// Zero goes to PosInt, so it compares equal to a zero built from u64.
Value::Value(std::int64_t v)
    : v_(v >= 0 ? Number::pos(static_cast<std::uint64_t>(v)) : Number::neg(v)) {}

Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = Object{};
  auto& obj = std::get<Object>(v_);
  // std::less<> compares the string_view directly; a std::string is built only for a missing key.
  auto it = obj.find(key);
  if (it == obj.end()) it = obj.emplace(std::string(key), Value()).first;
  return it->second;
}

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  const auto& obj = std::get<Object>(v_);
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

void Value::push_back(Value v) {
  if (is_null()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(v));
}

}  // namespace torvex::json
