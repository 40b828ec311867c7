/*
 * Turns accelerator text into a modifier mask and one key, and uses the id built from them as the
 * key for everything else. The service methods parse first, so different spellings of a shortcut
 * reach the same registration. Registering, unregistering and querying then consult a process-wide
 * table of scripted failures before touching the registry. Delivery skips that table and posts the
 * handler call through run_on_main_ instead of making it directly. The failure table and each
 * service's registry have separate mutexes, which are not held together.
 */
#include "platform/shell/shortcut/shortcut.h"

#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/input/input.h"
#include "platform/shell/shortcut/sim.h"

namespace torvex::platform::shell::shortcut {
namespace {

// Blank-only input gives an empty view, which parse relies on to detect empty parts. The result
// points into the caller's text.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint32_t> modifier_of(std::string_view word) {
  auto modifier = input::modifier_word(word);
  if (!modifier) return std::nullopt;
  switch (*modifier) {
    case input::Modifier::Ctrl:
      return kCtrl;
    case input::Modifier::Shift:
      return kShift;
    case input::Modifier::Alt:
      return kAlt;
    case input::Modifier::Win:
      return kSuper;
  }
  return std::nullopt;
}

// Expects a trimmed, lower-case word. The arrow aliases share codes with the short names, so
// "arrowup" and "up" both give 0x26 and thus the same id.
std::optional<std::uint16_t> key_of(std::string_view word) {
  if (auto code = input::character_key_code(word)) return code;
  static const std::pair<std::string_view, std::uint16_t> kNamed[] = {
      {"space", 0x20},      {"tab", 0x09},       {"enter", 0x0D},     {"escape", 0x1B},
      {"insert", 0x2D},     {"delete", 0x2E},    {"home", 0x24},      {"end", 0x23},
      {"pageup", 0x21},     {"pagedown", 0x22},  {"left", 0x25},      {"up", 0x26},
      {"right", 0x27},      {"down", 0x28},      {"arrowleft", 0x25}, {"arrowup", 0x26},
      {"arrowright", 0x27}, {"arrowdown", 0x28}, {"pause", 0x13},
  };
  for (const auto& [name, code] : kNamed) {
    if (word == name) return code;
  }
  return std::nullopt;
}

struct SimState {
  std::mutex mutex;
  std::map<std::pair<std::string, std::uint32_t>, std::string> failures;
};

// A function-local static is built once, on first use, even when threads race to it.
SimState& sim_state() {
  static SimState s;
  return s;
}

// Returns a copy, so the text stays usable after the lock is released and the entry is cleared.
std::optional<std::string> scripted_failure(std::string_view op, std::uint32_t id) {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  auto it = s.failures.find({std::string(op), id});
  if (it == s.failures.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::expected<Shortcut, std::string> parse(std::string_view accelerator) {
  // Checked before splitting so that blank input gets its own message rather than the one about an
  // empty part.
  if (trim(accelerator).empty()) return std::unexpected(std::string("the shortcut is empty"));
  Shortcut shortcut;
  std::optional<std::string> key_word;
  std::size_t start = 0;
  while (true) {
    const auto plus = accelerator.find('+', start);
    const auto raw =
        accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start);
    const auto part = trim(raw);
    // "Ctrl++B" splits into "Ctrl", "" and "B" and stops here, as does a trailing plus.
    if (part.empty()) {
      return std::unexpected(fmt::format("the shortcut \"{}\" has an empty part", accelerator));
    }
    const auto word = lower(part);
    if (auto modifier = modifier_of(word)) {
      // Repeating a modifier changes nothing, as its bit is already set. Ctrl+Shift+Tab gives 1 |
      // 2 = 3 with key 0x09, so its id is 0x30009.
      shortcut.modifiers |= *modifier;
    } else if (auto key = key_of(word)) {
      if (key_word) {
        return std::unexpected(fmt::format("the shortcut \"{}\" names two keys: {} and {}",
                                           accelerator, *key_word, part));
      }
      // Keeps the caller's spelling for the error message. Any second key is refused, even the
      // same one again.
      key_word = std::string(part);
      shortcut.key = *key;
    } else {
      return std::unexpected(fmt::format("unknown key \"{}\"", part));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!key_word) {
    return std::unexpected(fmt::format("the shortcut \"{}\" has no key", accelerator));
  }
  return shortcut;
}

void Service::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::expected<bool, std::string> Service::is_registered(std::string_view accelerator) {
  auto shortcut = parse(accelerator);
  if (!shortcut) return std::unexpected(shortcut.error());
  if (auto failure = scripted_failure("is-registered", shortcut->id())) {
    return std::unexpected(*failure);
  }
  std::lock_guard lock(mutex_);
  return registered_.contains(shortcut->id());
}

std::expected<void, std::string> Service::register_shortcut(std::string_view accelerator) {
  auto shortcut = parse(accelerator);
  if (!shortcut) return std::unexpected(shortcut.error());
  // Returns before the registry is touched, so a scripted failure leaves no registration and no
  // trace line.
  if (auto failure = scripted_failure("register", shortcut->id())) return std::unexpected(*failure);
  {
    std::lock_guard lock(mutex_);
    // Checks and inserts in one step under the lock, so of two threads registering the same
    // shortcut only one succeeds.
    if (!registered_.emplace(shortcut->id(), std::string(accelerator)).second) {
      return std::unexpected(fmt::format("the shortcut \"{}\" is already registered", accelerator));
    }
  }
  if (trace_) trace_->record("shortcut-register", accelerator);
  return {};
}

std::expected<void, std::string> Service::unregister(std::string_view accelerator) {
  auto shortcut = parse(accelerator);
  if (!shortcut) return std::unexpected(shortcut.error());
  if (auto failure = scripted_failure("unregister", shortcut->id())) {
    return std::unexpected(*failure);
  }
  {
    std::lock_guard lock(mutex_);
    if (registered_.erase(shortcut->id()) == 0) {
      return std::unexpected(fmt::format("the shortcut \"{}\" is not registered", accelerator));
    }
  }
  if (trace_) trace_->record("shortcut-unregister", accelerator);
  return {};
}

std::expected<bool, std::string> Service::deliver(std::string_view accelerator,
                                                  ShortcutState state) {
  auto shortcut = parse(accelerator);
  if (!shortcut) return std::unexpected(shortcut.error());
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!registered_.contains(shortcut->id())) return false;
    // Copied so that nothing is called under the lock; a handler or poster that calls back into
    // the service would otherwise deadlock.
    handler = handler_;
  }
  if (!handler) return false;
  const ShortcutEvent event{shortcut->id(), state};
  // The registration is not checked again when the task runs, so an event queued before an
  // unregister still reaches the handler.
  run_on_main_([handler = std::move(handler), s = *shortcut, event] { handler(s, event); });
  return true;
}

}  // namespace torvex::platform::shell::shortcut

namespace torvex::platform::sim::shortcut {

void fail(std::string_view op, std::string_view accelerator, std::optional<std::string> text) {
  auto parsed = platform::shell::shortcut::parse(accelerator);
  // Text that does not parse has no id to file a failure under, so the call does nothing.
  if (!parsed) return;
  auto& s = platform::shell::shortcut::sim_state();
  std::lock_guard lock(s.mutex);
  std::pair<std::string, std::uint32_t> key{std::string(op), parsed->id()};
  if (text) {
    s.failures[key] = *text;
  } else {
    s.failures.erase(key);
  }
}

void reset() {
  auto& s = platform::shell::shortcut::sim_state();
  std::lock_guard lock(s.mutex);
  s.failures.clear();
}

}  // namespace torvex::platform::sim::shortcut
