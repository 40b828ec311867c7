#pragma once
// The command dispatcher: a table of command descriptors selected by exact
// name, argument extraction in declared order, sync bodies on the calling
// thread, async bodies as tasks, and exactly one reply per request.

#include <array>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/src/dispatch/params.h"
#include "app/src/dispatch/request.h"
#include "core/src/json/codec.h"

namespace torvex::dispatch {

enum class Mode { Sync, Async };

/// An answer the body already wrote as JSON text: it is sent as it is, with
/// no second pass or copy (for large answers such as the clip list).
struct JsonText {
  std::string text;
};
std::string_view mode_text(Mode mode);

/// One command: extraction plus body, answering an Outcome. Never throws
/// past the dispatcher (it catches and answers the message).
struct Descriptor {
  std::string_view name;
  Mode mode = Mode::Sync;
  std::function<Outcome(const Context&, const Request&)> invoke;
};

/// Names are 5 to 29 bytes; lookups compare in place, grouped by length.
class CommandTable {
 public:
  static constexpr std::size_t kMinName = 5;
  static constexpr std::size_t kMaxName = 29;

  /// Adds a descriptor; false when the name's length is outside 5..29 or the
  /// name is taken.
  bool add(Descriptor descriptor);
  const Descriptor* find(std::string_view name) const;

 private:
  std::array<std::vector<Descriptor>, kMaxName + 1> by_length_;
};

/// Runs the async tasks (the runtime's command pool).
using Spawn = std::function<void(std::function<void()>)>;

/// Selects, extracts, runs and replies. False when no command has the name
/// (the request is then not answered: the caller answers not-found). Never
/// blocks on async work.
bool dispatch_command(const CommandTable& table, const Context& context, const Spawn& spawn,
                      Request request);

/// The shell's rejection for an unknown name.
std::string not_found_text(std::string_view name);

namespace detail {

template <typename T>
struct IsExpected : std::false_type {};
template <typename V, typename E>
struct IsExpected<std::expected<V, E>> : std::true_type {};

template <typename E>
std::string error_message(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(e));
  } else {
    return e.display();
  }
}

template <typename V>
Outcome success(const V& value) {
  auto text = json::to_text(value);
  if (!text) return {false, std::move(text.error())};
  return {true, std::move(*text)};
}

template <typename R>
Outcome finish(R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, Deferred>) {
    return {true, {}, true};
  } else if constexpr (std::is_same_v<T, JsonText>) {
    return {true, std::move(result.text)};
  } else if constexpr (IsExpected<T>::value) {
    if (!result) return {false, error_message(result.error())};
    if constexpr (std::is_same_v<typename T::value_type, Deferred>) {
      return {true, {}, true};
    } else if constexpr (std::is_same_v<typename T::value_type, JsonText>) {
      return {true, std::move(result->text)};
    } else if constexpr (std::is_void_v<typename T::value_type>) {
      return {true, "null"};
    } else {
      return success(*result);
    }
  } else {
    return success(result);
  }
}

}  // namespace detail

/// Builds a descriptor from a body and its parameters in extraction order.
/// The body takes the extracted values (AppHandle&, T& for state, T for a
/// required argument, std::optional<T> for an optional one, const Request&)
/// and returns void, a value, or std::expected<value-or-void, error>; or
/// `Deferred` (also inside std::expected) when it answers through a copy of
/// the request's reply later.
template <typename Body, typename... P>
Descriptor command(std::string_view name, Mode mode, Body body, P... params) {
  auto invoke = [name, body = std::move(body), params...](const Context& context,
                                                          const Request& request) -> Outcome {
    Call call{name, context, request};
    std::tuple<std::optional<typename Param<P>::Stored>...> slots;
    std::string error;
    auto fill = [&]<std::size_t I, typename Q>(const Q& param) {
      auto value = Param<Q>::extract(param, call);
      if (!value) {
        error = std::move(value.error());
        return false;
      }
      std::get<I>(slots).emplace(std::move(*value));
      return true;
    };
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool all = true;
      // The && stops at the first failure: later parameters are not examined.
      ((all = all && fill.template operator()<I>(params)), ...);
      return all;
    }(std::index_sequence_for<P...>{});
    if (!ok) return {false, std::move(error)};
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> Outcome {
      using R = decltype(body(Param<P>::pass(*std::get<I>(slots))...));
      if constexpr (std::is_void_v<R>) {
        body(Param<P>::pass(*std::get<I>(slots))...);
        return {true, "null"};
      } else {
        return detail::finish(body(Param<P>::pass(*std::get<I>(slots))...));
      }
    }(std::index_sequence_for<P...>{});
  };
  return Descriptor{name, mode, std::move(invoke)};
}

}  // namespace torvex::dispatch
