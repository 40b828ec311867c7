#pragma once
// Declarative record descriptors. A record type R gets its JSON forms by
// specialising RecordDesc<R>:
//
//   template <> struct json::RecordDesc<Job> {
//     static constexpr std::string_view name = "Job";
//     static constexpr auto fields = std::make_tuple(
//         json::required("clipId", &Job::clip_id),
//         json::defaulted("attempts", &Job::attempts, +[] { return 0u; }),
//         json::optional("error", &Job::error));
//   };
//
// Keys are written in declared order. Reading an object: unknown keys are
// skipped, a duplicate fails, the first missing required key fails, optional
// keys take nullopt and defaulted keys their default; `null` is accepted only
// where the member's own kind accepts it (optional members) or the field says
// `null_as_default`. Reading an array: the values in key order; defaulted
// positions past the end take their default, every other position is needed.

#include <array>
#include <bitset>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/src/json/codec.h"

namespace torvex::json {

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <typename R, typename M>
struct FieldSpec {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::* member;
  Presence presence;
  M (*make_default)() = nullptr;
  bool null_as_default = false;
  std::string_view alias{};

  /// An alternative key name accepted when reading.
  constexpr FieldSpec with_alias(std::string_view a) const {
    FieldSpec f = *this;
    f.alias = a;
    return f;
  }
  /// `null` given for this key reads as the default.
  constexpr FieldSpec accept_null() const {
    FieldSpec f = *this;
    f.null_as_default = true;
    return f;
  }
  constexpr bool matches(std::string_view k) const {
    return k == key || (!alias.empty() && k == alias);
  }
};

template <typename R, typename M>
constexpr FieldSpec<R, M> required(std::string_view key, M R::* member) {
  return {key, member, Presence::Required};
}

/// An optional member (std::optional): missing or null reads as absent.
template <typename R, typename M>
constexpr FieldSpec<R, M> optional(std::string_view key, M R::* member) {
  return {key, member, Presence::Optional};
}

template <typename R, typename M>
constexpr FieldSpec<R, M> defaulted(std::string_view key, M R::* member, M (*make_default)()) {
  return {key, member, Presence::Defaulted, make_default};
}

/// Defaulted to the member type's value-initialised state.
template <typename R, typename M>
constexpr FieldSpec<R, M> defaulted(std::string_view key, M R::* member) {
  return {key, member, Presence::Defaulted, +[] { return M{}; }};
}

template <typename R>
struct RecordDesc;

template <typename R>
concept Record = requires {
  RecordDesc<R>::name;
  RecordDesc<R>::fields;
};

namespace detail {

template <typename R>
constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(RecordDesc<R>::fields)>>;

template <typename Spec>
Result<void> read_field(Reader& r, typename Spec::Record& rec, const Spec& spec) {
  if (spec.null_as_default) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Null) {
      rec.*spec.member = spec.make_default();
      return r.read_null();
    }
  }
  return Codec<typename Spec::Member>::read(r, rec.*spec.member);
}

template <typename Spec>
void fill_missing(typename Spec::Record& rec, const Spec& spec) {
  if (spec.presence == Presence::Defaulted) {
    rec.*spec.member = spec.make_default();
  } else {
    rec.*spec.member = typename Spec::Member{};
  }
}

template <typename R>
Result<void> read_object(Reader& r, R& rec) {
  constexpr auto& fields = RecordDesc<R>::fields;
  constexpr std::size_t n = field_count<R>;
  static_assert(n <= 64, "records have at most 64 keys");
  std::bitset<64> seen;
  if (auto res = r.enter_object(); !res) return res;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::string_view k = **key;
    Result<void> res;
    bool known = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(fields).matches(k)
                  ? (known = true,
                     res = seen[I] ? Result<void>(fail(fmt::format("duplicate field `{}`",
                                                                   std::get<I>(fields).key)))
                                   : (seen[I] = true, read_field(r, rec, std::get<I>(fields))),
                     true)
                  : false) ||
             ...);
    }(std::make_index_sequence<n>{});
    if (!known) res = r.skip();
    if (!res) return res;
  }
  Result<void> res;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
             if (seen[I]) return true;
             const auto& spec = std::get<I>(fields);
             if (spec.presence == Presence::Required) {
               res = fail(fmt::format("missing field `{}`", spec.key));
               return false;
             }
             fill_missing(rec, spec);
             return true;
           }()) &&
           ...);
  }(std::make_index_sequence<n>{});
  return res;
}

template <typename R>
Result<void> read_array(Reader& r, R& rec) {
  constexpr auto& fields = RecordDesc<R>::fields;
  constexpr std::size_t n = field_count<R>;
  if (auto res = r.enter_array(); !res) return res;
  bool ended = false;
  Result<void> res;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
             const auto& spec = std::get<I>(fields);
             if (!ended) {
               auto more = r.next_element();
               if (!more) {
                 res = std::unexpected(more.error());
                 return false;
               }
               ended = !*more;
             }
             if (ended) {
               if (spec.presence == Presence::Defaulted) {
                 rec.*spec.member = spec.make_default();
                 return true;
               }
               res = fail(fmt::format("invalid length {}, expected struct {} with {} elements", I,
                                      RecordDesc<R>::name, n));
               return false;
             }
             res = read_field(r, rec, spec);
             return bool(res);
           }()) &&
           ...);
  }(std::make_index_sequence<n>{});
  if (!res) return res;
  if (!ended) return r.end_fixed_array(n);
  return {};
}

}  // namespace detail

template <Record R>
struct Codec<R> {
  static Result<void> read(Reader& r, R& out) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Object) return detail::read_object(r, out);
    if (*kind == Kind::Array) return detail::read_array(r, out);
    return invalid_type(r, fmt::format("struct {}", RecordDesc<R>::name));
  }
  static void write(Writer& w, const R& v) {
    w.begin_object();
    std::apply(
        [&](const auto&... spec) {
          ((w.key(spec.key),
            Codec<typename std::remove_cvref_t<decltype(spec)>::Member>::write(w, v.*spec.member)),
           ...);
        },
        RecordDesc<R>::fields);
    w.end_object();
  }
};

}  // namespace torvex::json
