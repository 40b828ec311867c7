/*
 * Serves secrets by target and user from one of two back-ends: libsecret through secret_service,
 * or a map in memory that tests switch on. Opening, reading, writing and removing first pass
 * through reach, which runs a one-shot hook, counts the step, and yields a scripted failure or
 * says which back-end serves the call. Both back-ends hold UTF-16LE bytes, so the two converters
 * stand between callers and storage. The sim functions at the end change the same mutex-guarded
 * World that reach consults.
 */
#include "platform/credentials/credentials.h"

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/credentials/secret_service.h"
#include "platform/credentials/sim.h"

namespace torvex::platform::credentials {
namespace {

using sim::credentials::Point;

// The mutex guards every other member. The arrays are indexed by the numeric value of Point, so
// adding a Point means growing all three.
struct World {
  std::mutex mutex;
  bool memory = false;
  std::map<std::pair<std::string, std::string>, std::string> entries;  // blobs
  std::array<std::optional<std::string>, 4> failures;
  std::array<std::function<void()>, 4> before;
  std::array<int, 4> calls{};
};

World& world() {
  static World w;
  return w;
}

// Counts the step and answers its scripted failure, if any; nullopt when the
// step is not faulted (the memory flag then says which store serves it).
std::optional<std::string> reach(Point point, bool& memory) {
  auto& w = world();
  auto i = static_cast<std::size_t>(point);
  std::function<void()> first;
  {
    std::lock_guard lock(w.mutex);
    // Taking the hook out under the lock makes it run once even if two threads arrive together,
    // and lets it reach the same point again without recursing.
    first = std::exchange(w.before[i], nullptr);
  }
  // Unlocked: the action may use the store itself.
  if (first) first();
  // State is read after the hook has run, so a hook can script or clear the failure of the very
  // step it precedes. A failing step is counted too.
  std::lock_guard lock(w.mutex);
  ++w.calls[i];
  memory = w.memory;
  return w.failures[i];
}

// Does no checking: from_utf16le passes neither surrogates nor values above 0x10FFFF. U+00E9
// becomes 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Low byte first by arithmetic, so the result doesn't depend on the host's byte order.
void append_unit(std::string& out, char16_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

}  // namespace

std::expected<std::string, std::string> to_utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = s[i];
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
    // byte or 0xF8 and above gives 0.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    // The length check must come before the inner loop, which would otherwise read past the end of
    // a cut-off sequence.
    if (len == 0 || i + len > n) return std::unexpected(std::string("the secret is not UTF-8"));
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return std::unexpected(std::string("the secret is not UTF-8"));
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point allowed per length, indexed by len. It refuses overlong forms: C0 80
    // decodes to 0, below 0x80.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::unexpected(std::string("the secret is not UTF-8"));
    }
    // Above the 16-bit range a surrogate pair is needed. U+1F3AE less 0x10000 is 0xF3AE; its top
    // ten bits give D83C, its low ten DFAE, stored as 3C D8 AE DF.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_unit(out, static_cast<char16_t>(0xD800 + (cp >> 10)));
      append_unit(out, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      append_unit(out, static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::expected<std::string, std::string> from_utf16le(std::string_view blob) {
  const std::string bad = "the stored secret is not UTF-16 text";
  if (blob.size() % 2 != 0) return std::unexpected(bad);
  // The unsigned casts prevent sign extension, which would fill the upper byte for values such as
  // 0xE9. The caller keeps i + 1 inside the blob, which the even size ensures.
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(blob[i]) |
                                 (static_cast<unsigned char>(blob[i + 1]) << 8));
  };
  std::string out;
  for (std::size_t i = 0; i < blob.size(); i += 2) {
    char16_t u = unit(i);
    // The low half of a valid pair is skipped below, so one met here has no high half before it.
    if (u >= 0xDC00 && u <= 0xDFFF) return std::unexpected(bad);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= blob.size()) return std::unexpected(bad);
      char16_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(bad);
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::expected<Entry, std::string> open(std::string_view target, std::string_view user) {
  bool memory = false;
  if (auto failure = reach(Point::Open, memory)) return std::unexpected(*failure);
  // With the memory store on, opening never touches the session bus.
  if (!memory) {
    if (auto reached = secret_service::connect(); !reached) return std::unexpected(reached.error());
  }
  return Entry(std::string(target), std::string(user));
}

std::expected<std::string, Error> Entry::read() const {
  bool memory = false;
  if (auto failure = reach(Point::Read, memory)) {
    return std::unexpected(Error{ErrorKind::Failure, *failure});
  }
  std::string blob;
  if (memory) {
    auto& w = world();
    std::lock_guard lock(w.mutex);
    auto found = w.entries.find({target_, user_});
    if (found == w.entries.end()) return std::unexpected(Error{ErrorKind::NoEntry, "no entry"});
    blob = found->second;
  } else {
    auto looked = secret_service::lookup(target_, user_);
    if (!looked) return std::unexpected(std::move(looked.error()));
    blob = std::move(*looked);
  }
  auto text = from_utf16le(blob);
  if (!text) return std::unexpected(Error{ErrorKind::Failure, text.error()});
  return std::move(*text);
}

std::expected<void, Error> Entry::write(std::string_view secret) const {
  bool memory = false;
  if (auto failure = reach(Point::Write, memory)) {
    return std::unexpected(Error{ErrorKind::Failure, *failure});
  }
  // Converted before either store is touched, so text that is not UTF-8 leaves the earlier secret
  // in place.
  auto blob = to_utf16le(secret);
  if (!blob) return std::unexpected(Error{ErrorKind::Failure, blob.error()});
  if (!memory) return secret_service::store(target_, user_, *blob);
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.entries[{target_, user_}] = std::move(*blob);
  return {};
}

std::expected<void, Error> Entry::remove() const {
  bool memory = false;
  if (auto failure = reach(Point::Delete, memory)) {
    return std::unexpected(Error{ErrorKind::Failure, *failure});
  }
  if (!memory) return secret_service::clear(target_, user_);
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.entries.erase({target_, user_});
  return {};
}

}  // namespace torvex::platform::credentials

namespace torvex::platform::sim::credentials {

namespace real = platform::credentials;

// Starts with an empty map but keeps scripted failures, hooks and call counts.
void use_memory() {
  auto& w = real::world();
  std::lock_guard lock(w.mutex);
  w.memory = true;
  w.entries.clear();
}

void fail_at(Point point, std::string description) {
  auto& w = real::world();
  std::lock_guard lock(w.mutex);
  w.failures[static_cast<std::size_t>(point)] = std::move(description);
}

void clear(Point point) {
  auto& w = real::world();
  std::lock_guard lock(w.mutex);
  w.failures[static_cast<std::size_t>(point)].reset();
}

void before(Point point, std::function<void()> action) {
  auto& w = real::world();
  std::lock_guard lock(w.mutex);
  w.before[static_cast<std::size_t>(point)] = std::move(action);
}

// Looks straight into the map, so it neither counts as a read nor meets a scripted failure. A blob
// that cannot be decoded looks the same as an absent one.
std::optional<std::string> stored(std::string_view target, std::string_view user) {
  auto& w = real::world();
  std::lock_guard lock(w.mutex);
  auto found = w.entries.find({std::string(target), std::string(user)});
  if (found == w.entries.end()) return std::nullopt;
  auto text = real::from_utf16le(found->second);
  if (!text) return std::nullopt;
  return *text;
}

// Text that is not UTF-8 leaves the map unchanged without notice. Call it after use_memory, which
// empties the map.
void put(std::string_view target, std::string_view user, std::string_view secret) {
  auto blob = real::to_utf16le(secret);
  auto& w = real::world();
  std::lock_guard lock(w.mutex);
  if (blob) w.entries[{std::string(target), std::string(user)}] = std::move(*blob);
}

int calls(Point point) {
  auto& w = real::world();
  std::lock_guard lock(w.mutex);
  return w.calls[static_cast<std::size_t>(point)];
}

void reset() {
  auto& w = real::world();
  std::lock_guard lock(w.mutex);
  w.memory = false;
  w.entries.clear();
  for (auto& f : w.failures) f.reset();
  for (auto& b : w.before) b = nullptr;
  w.calls = {};
}

}  // namespace torvex::platform::sim::credentials
