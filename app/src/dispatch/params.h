/*
 * Each kind pairs a small constexpr descriptor, made by a factory function, with a Param
 * specialization. Its extract() turns the descriptor and a Call into a Stored value or an error
 * text, and pass() then turns Stored into what the body receives. Several pass() functions hand
 * out references, so the Stored values and what they point at have to live until the body has
 * returned.
 */
#pragma once
// Parameter kinds of a command descriptor and how each is extracted from a
// request: the application handle, managed state by type, keyed JSON
// arguments (required or optional) and the whole request.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/src/app/app_handle.h"
#include "app/src/dispatch/request.h"
#include "core/src/json/codec.h"
#include "platform/shell/managed_state.h"

namespace torvex::dispatch {

/// What a descriptor's extraction sees.
struct Context {
  app::AppHandle* app = nullptr;
  const platform::shell::ManagedState* states = nullptr;
};

// Borrows everything it holds: the name, the context and the request must outlive the extraction
// that uses them.
struct Call {
  std::string_view command;
  const Context& context;
  const Request& request;
};

template <typename T>
using Extracted = std::expected<T, std::string>;

/// "invalid args `key` for command `name`: detail"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail);

/// The payload member for `key`: nullptr when an optional argument is absent
/// (missing or null), an error text when extraction must stop.
Extracted<const json::Value*> keyed_member(const Call& call, std::string_view key, bool optional);

struct AppParam {};
template <typename T>
struct StateParam {
  // Appears only in the error text; the lookup itself goes by the type T.
  std::string_view key;
};
template <typename T>
struct ArgParam {
  std::string_view key;
};
template <typename T>
struct OptionalArgParam {
  std::string_view key;
};
struct RequestParam {};

constexpr AppParam app_handle() { return {}; }
template <typename T>
constexpr StateParam<T> managed(std::string_view key) {
  return {key};
}
template <typename T>
constexpr ArgParam<T> arg(std::string_view key) {
  return {key};
}
template <typename T>
constexpr OptionalArgParam<T> optional_arg(std::string_view key) {
  return {key};
}
constexpr RequestParam whole_request() { return {}; }

// Left undefined, so a descriptor type without its own specialization fails to compile.
template <typename P>
struct Param;

template <>
struct Param<AppParam> {
  using Stored = app::AppHandle*;
  static Extracted<Stored> extract(const AppParam&, const Call& call) { return call.context.app; }
  static app::AppHandle& pass(Stored s) { return *s; }
};

template <typename T>
struct Param<StateParam<T>> {
  using Stored = T*;
  static Extracted<Stored> extract(const StateParam<T>& p, const Call& call) {
    // A context without a state table ends in the same error as a table that lacks T.
    T* state = call.context.states ? call.context.states->template state<T>() : nullptr;
    if (!state) {
      return std::unexpected(fmt::format(
          "state not managed for field `{}` on command `{}`. You must call `.manage()` before "
          "using this command",
          p.key, call.command));
    }
    return state;
  }
  // The null case was turned into an error in extract(), so the pointer can be dereferenced here.
  static T& pass(Stored s) { return *s; }
};

template <typename T>
struct Param<ArgParam<T>> {
  using Stored = T;
  static Extracted<Stored> extract(const ArgParam<T>& p, const Call& call) {
    auto member = keyed_member(call, p.key, false);
    if (!member) return std::unexpected(std::move(member.error()));
    // The first star unwraps the expected, the second the pointer. That pointer is not null here,
    // because a required key that is absent has already come back as an error.
    auto value = json::from_value<T>(**member);
    if (!value) return std::unexpected(invalid_args(call.command, p.key, value.error()));
    return std::move(*value);
  }
  static T& pass(Stored& s) { return s; }
};

template <typename T>
struct Param<OptionalArgParam<T>> {
  using Stored = std::optional<T>;
  static Extracted<Stored> extract(const OptionalArgParam<T>& p, const Call& call) {
    auto member = keyed_member(call, p.key, true);
    if (!member) return std::unexpected(std::move(member.error()));
    // Success holding nullptr means the argument is absent, which is different from the error
    // above. A value that is present but of the wrong type still fails below instead of becoming
    // an empty optional.
    if (!*member) return Stored{};
    auto value = json::from_value<T>(**member);
    if (!value) return std::unexpected(invalid_args(call.command, p.key, value.error()));
    return Stored{std::move(*value)};
  }
  static Stored& pass(Stored& s) { return s; }
};

template <>
struct Param<RequestParam> {
  using Stored = const Request*;
  // Stores the address, not a copy, so a large raw body is not duplicated.
  static Extracted<Stored> extract(const RequestParam&, const Call& call) { return &call.request; }
  static const Request& pass(Stored s) { return *s; }
};

}  // namespace torvex::dispatch
