#pragma once
// Codec<T>: how one value kind is read from a Reader and written to a Writer.
// Records (record.h) and enumerations (enum_codec.h) plug in through the
// same template, so lists, optionals and maps of them work alike.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/src/json/reader.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/utf8.h"
#include "core/src/json/value_reader.h"
#include "core/src/json/writer.h"

namespace torvex::json {

template <typename T, typename Enable = void>
struct Codec;

/// Type names used in "expected u32" texts.
template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

/// Reads an integer of type T; fractions, exponents and out-of-range values
/// fail with the texts of the records.
template <typename T>
Result<void> read_integer(Reader& r, T& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Number) return invalid_type(r, integer_name<T>());
  auto n = r.read_number();
  if (!n) return std::unexpected(n.error());
  switch (n->type) {
    case Number::Type::PosInt:
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return fail(
            fmt::format("invalid value: integer `{}`, expected {}", n->u, integer_name<T>()));
      }
      out = static_cast<T>(n->u);
      return {};
    case Number::Type::NegInt:
      if constexpr (std::is_unsigned_v<T>) {
        return fail(
            fmt::format("invalid value: integer `{}`, expected {}", n->i, integer_name<T>()));
      } else {
        if (n->i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return fail(
              fmt::format("invalid value: integer `{}`, expected {}", n->i, integer_name<T>()));
        }
        out = static_cast<T>(n->i);
        return {};
      }
    case Number::Type::Float:
      return fail(fmt::format("invalid type: {}, expected {}", describe(*n), integer_name<T>()));
  }
  return {};
}

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char>>> {
  static Result<void> read(Reader& r, T& out) { return read_integer(r, out); }
  static void write(Writer& w, const T& v) {
    if constexpr (std::is_signed_v<T>) {
      w.int_value(v);
    } else {
      w.uint_value(v);
    }
  }
};

template <>
struct Codec<bool> {
  static Result<void> read(Reader& r, bool& out) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Bool) return invalid_type(r, "a boolean");
    auto b = r.read_bool();
    if (!b) return std::unexpected(b.error());
    out = *b;
    return {};
  }
  static void write(Writer& w, const bool& v) { w.bool_value(v); }
};

template <typename F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static Result<void> read(Reader& r, F& out) {
    constexpr std::string_view name = std::is_same_v<F, float> ? "f32" : "f64";
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Number) return invalid_type(r, name);
    auto n = r.read_number();
    if (!n) return std::unexpected(n.error());
    switch (n->type) {
      case Number::Type::PosInt:
        out = static_cast<F>(n->u);
        break;
      case Number::Type::NegInt:
        out = static_cast<F>(n->i);
        break;
      case Number::Type::Float:
        out = static_cast<F>(n->f);
        break;
    }
    return {};
  }
  static void write(Writer& w, const F& v) {
    if constexpr (std::is_same_v<F, float>) {
      w.f32_value(v);
    } else {
      w.f64_value(v);
    }
  }
};

template <>
struct Codec<std::string> {
  static Result<void> read(Reader& r, std::string& out) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::String) return invalid_type(r, "a string");
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
  }
  static void write(Writer& w, const std::string& v) { w.string_value(v); }
};

/// File paths: read as text; a path that is not UTF-8 fails the whole write.
template <>
struct Codec<std::filesystem::path> {
  static Result<void> read(Reader& r, std::filesystem::path& out) {
    std::string s;
    if (auto res = Codec<std::string>::read(r, s); !res) return res;
    out = std::filesystem::path(std::move(s));
    return {};
  }
  static void write(Writer& w, const std::filesystem::path& v) {
    const std::string& s = v.native();
    if (!is_valid_utf8(s)) {
      w.fail("path contains invalid UTF-8 characters");
      return;
    }
    w.string_value(s);
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static Result<void> read(Reader& r, std::optional<T>& out) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Null) {
      out.reset();
      return r.read_null();
    }
    T v{};
    if (auto res = Codec<T>::read(r, v); !res) return res;
    out = std::move(v);
    return {};
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null_value();
    }
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static Result<void> read(Reader& r, std::vector<T>& out) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Array) return invalid_type(r, "a sequence");
    if (auto res = r.enter_array(); !res) return res;
    out.clear();
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      T v{};
      if (auto res = Codec<T>::read(r, v); !res) return res;
      out.push_back(std::move(v));
    }
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    const std::size_t start = w.size();
    for (std::size_t i = 0; i < v.size(); ++i) {
      Codec<T>::write(w, v[i]);
      // A long list (a whole catalog) grows its text once, to the size its
      // first entry suggests, instead of copying it at every doubling.
      if (i == 0 && v.size() >= kReserveFrom) {
        const std::size_t guess = (w.size() - start + 1) * v.size() / 8 * 9;
        w.reserve(start + std::min(guess, kReserveAtMost));
      }
    }
    w.end_array();
  }

 private:
  static constexpr std::size_t kReserveFrom = 64;
  static constexpr std::size_t kReserveAtMost = std::size_t{64} << 20;
};

/// Maps keyed by text: a later duplicate key replaces an earlier one.
template <typename T>
struct Codec<std::map<std::string, T>> {
  static Result<void> read(Reader& r, std::map<std::string, T>& out) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Object) return invalid_type(r, "a map");
    if (auto res = r.enter_object(); !res) return res;
    out.clear();
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      T v{};
      if (auto res = Codec<T>::read(r, v); !res) return res;
      out.insert_or_assign(std::move(**key), std::move(v));
    }
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

/// A free value: any JSON.
template <>
struct Codec<Value> {
  static Result<void> read(Reader& r, Value& out);
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// ---- entry points ----------------------------------------------------------

/// Reads a T from JSON text; failures end with " at line L column C".
template <typename T>
Result<T> from_text(std::string_view text) {
  TextReader r(text);
  T out{};
  auto res = Codec<T>::read(r, out);
  if (res) res = r.finish();
  if (!res) return std::unexpected(res.error() + r.position_suffix());
  return out;
}

/// Reads a T from a parsed value; failures have no position.
template <typename T>
Result<T> from_value(const Value& v) {
  ValueReader r(v);
  T out{};
  if (auto res = Codec<T>::read(r, out); !res) return std::unexpected(res.error());
  return out;
}

/// Compact text of a T (fails only for a path that is not UTF-8).
template <typename T>
Result<std::string> to_text(const T& v, Style style = Style::Compact) {
  Writer w(style);
  Codec<T>::write(w, v);
  return w.take();
}

/// Indented text of a T.
template <typename T>
Result<std::string> to_text_pretty(const T& v) {
  return to_text(v, Style::Indented);
}

/// A T as a parsed value (through its compact text).
template <typename T>
Result<Value> to_value(const T& v) {
  auto text = to_text(v);
  if (!text) return std::unexpected(text.error());
  return parse(*text);
}

}  // namespace torvex::json
