/*
 * Reads any JSON value into a Value tree and words the error for an unknown enumeration text. The
 * read peeks at the kind, then consumes exactly that value, calling itself for array elements and
 * object members. The first failure ends the whole read and is passed up unchanged.
 */
#include "core/src/json/codec.h"

#include "core/src/json/enum_codec.h"

namespace torvex::json {

Result<void> Codec<Value>::read(Reader& r, Value& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::Null:
      out = Value();
      return r.read_null();
    case Kind::Bool: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(b.error());
      out = Value(*b);
      return {};
    }
    case Kind::Number: {
      auto n = r.read_number();
      if (!n) return std::unexpected(n.error());
      out = Value(*n);
      return {};
    }
    case Kind::String: {
      auto s = r.read_string();
      if (!s) return std::unexpected(s.error());
      out = Value(std::move(*s));
      return {};
    }
    case Kind::Array: {
      if (auto res = r.enter_array(); !res) return res;
      Value::Array arr;
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        arr.emplace_back();
        // Fills the new element in place. The array is local, so a failure midway drops it and
        // leaves the caller's `out` as it was.
        if (auto res = read(r, arr.back()); !res) return res;
      }
      out = Value(std::move(arr));
      return {};
    }
    case Kind::Object: {
      if (auto res = r.enter_object(); !res) return res;
      Value::Object obj;
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        // Each successful read assigns its target whole, so a key that finds an existing entry
        // replaces the earlier value rather than merging with it.
        if (auto res = read(r, obj[std::move(**key)]); !res) return res;
      }
      out = Value(std::move(obj));
      return {};
    }
  }
  return {};
}

// Two texts give "expected `a` or `b`"; three give "expected one of `a`, `b`, `c`", in the order
// of `accepted`.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> accepted) {
  std::string s = fmt::format("unknown variant `{}`, ", text);
  if (accepted.empty()) return s + "there are no variants";
  s += "expected ";
  if (accepted.size() == 1) return s + fmt::format("`{}`", accepted[0]);
  if (accepted.size() == 2) return s + fmt::format("`{}` or `{}`", accepted[0], accepted[1]);
  s += "one of ";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", accepted[i]);
  }
  return s;
}

}  // namespace torvex::json
