#pragma once
// Enumerations written as their wire texts. An enumeration E (values 0..N-1
// in declaration order) gets its forms by specialising EnumDesc<E>:
//
//   template <> struct json::EnumDesc<CloudState> {
//     static constexpr std::array<std::string_view, 3> texts{"none", "uploading", "synced"};
//   };
//
// Reading matches the text exactly, or the single-key object {"text": null}.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/src/json/codec.h"

namespace torvex::json {

template <typename E>
struct EnumDesc;

template <typename E>
concept WireEnum = std::is_enum_v<E> && requires { EnumDesc<E>::texts; };

/// "unknown variant `x`, expected ..." with the accepted texts.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> accepted);

template <WireEnum E>
constexpr std::string_view wire_text(E value) {
  return EnumDesc<E>::texts[static_cast<std::size_t>(value)];
}

/// Exact match of a wire text.
template <WireEnum E>
std::optional<E> enum_from_text(std::string_view text) {
  const auto& texts = EnumDesc<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <WireEnum E>
struct Codec<E> {
  static Result<void> read(Reader& r, E& out) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::String) {
      auto s = r.read_string();
      if (!s) return std::unexpected(s.error());
      return match(*s, out);
    }
    if (*kind == Kind::Object) {
      auto key = r.enter_enum_object();
      if (!key) return std::unexpected(key.error());
      if (auto res = match(*key, out); !res) return res;
      auto vk = r.peek();
      if (!vk) return std::unexpected(vk.error());
      if (*vk != Kind::Null) return invalid_type(r, "unit variant");
      if (auto res = r.read_null(); !res) return res;
      return r.leave_enum_object();
    }
    if (r.from_text()) return r.fail_at_next("expected value");
    return invalid_type(r, "string or map");
  }
  static void write(Writer& w, const E& v) { w.string_value(wire_text(v)); }

 private:
  static Result<void> match(std::string_view text, E& out) {
    if (auto e = enum_from_text<E>(text)) {
      out = *e;
      return {};
    }
    return fail(unknown_variant(text, EnumDesc<E>::texts));
  }
};

}  // namespace torvex::json
