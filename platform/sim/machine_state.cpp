/*
 * Keeps the state shared by the processes of a run as one JSON text file, with its own small
 * writer and parser for that text. read() and update() take a lock on a file beside the state,
 * then load and parse the state whole. update() also runs the caller's change on the parsed tree,
 * writes the result to a temporary file and renames it into place before dropping the lock.
 * Nothing is cached, so each call sees what was written last.
 */
#include "platform/sim/machine_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/sim/system_dir.h"

namespace torvex::platform::sim::machine {
namespace {

// The loop takes unsigned chars so that bytes from 0x80 up, as in UTF-8 text, are copied
// unchanged; as signed values they would compare below 0x20 and be escaped.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// `indent` is the column of the line the value starts on, which the caller has already padded.
// Members go two columns further in, and the closing bracket returns to `indent`.
void write_value(std::string& out, const Json& j, int indent) {
  const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
  if (std::holds_alternative<std::nullptr_t>(j.value)) {
    out += "null";
  } else if (auto b = std::get_if<bool>(&j.value)) {
    out += *b ? "true" : "false";
  } else if (auto n = std::get_if<std::int64_t>(&j.value)) {
    out += std::to_string(*n);
  } else if (auto s = j.string()) {
    write_string(out, *s);
  } else if (auto a = j.array_items()) {
    if (a->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < a->size(); ++i) {
      out += pad;
      write_value(out, (*a)[i], indent + 2);
      out += i + 1 < a->size() ? ",\n" : "\n";
    }
    out += std::string(static_cast<std::size_t>(indent), ' ') + "]";
  } else {
    const auto& o = std::get<Json::Object>(j.value);
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < o.size(); ++i) {
      out += pad;
      write_string(out, o[i].first);
      out += ": ";
      write_value(out, o[i].second, indent + 2);
      out += i + 1 < o.size() ? ",\n" : "\n";
    }
    out += std::string(static_cast<std::size_t>(indent), ' ') + "}";
  }
}

// A recursive-descent parser over `text`. `at` is the next unread byte and never passes the end,
// which keeps the substr in eat() from throwing. A failed value fails the whole parse, so `at`
// need not be restored.
struct Parser {
  std::string_view text;
  std::size_t at = 0;
  int depth = 0;

  void skip() {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) {
      ++at;
    }
  }
  bool eat(std::string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  // U+00E9 is below 0x800, so it becomes 0xC0 | 0x03 and 0x80 | 0x29, the bytes C3 A9.
  void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  std::optional<std::uint32_t> hex4() {
    if (at + 4 > text.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[at++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  }
  std::optional<std::string> string() {
    if (!eat("\"")) return std::nullopt;
    std::string out;
    while (at < text.size()) {
      const char c = text[at++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= text.size()) return std::nullopt;
      const char e = text[at++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          // Characters past U+FFFF come as two escapes, a high and a low half. For D83D and DE00
          // the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (*cp >= 0xD800 && *cp < 0xDC00 && eat("\\u")) {
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          put_utf8(out, *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::optional<Json> value() {
    // Bounds the recursion, so deeply nested input fails instead of exhausting the stack: the
    // outermost value is level 1, and level 65 is refused.
    if (++depth > 64) return std::nullopt;
    skip();
    std::optional<Json> out;
    if (at >= text.size()) {
    } else if (eat("null")) {
      out = Json();
    } else if (eat("true")) {
      out = Json(true);
    } else if (eat("false")) {
      out = Json(false);
    } else if (text[at] == '"') {
      if (auto s = string()) out = Json(std::move(*s));
    } else if (text[at] == '[') {
      ++at;
      Json::Array a;
      skip();
      bool ok = eat("]");
      while (!ok) {
        // An element must follow a comma: in `[1,]` the `]` reaches the number branch, which finds
        // no digits and fails.
        auto v = value();
        if (!v) break;
        a.push_back(std::move(*v));
        skip();
        if (eat("]"))
          ok = true;
        else if (!eat(","))
          break;
      }
      if (ok) out = Json(std::move(a));
    } else if (text[at] == '{') {
      ++at;
      Json::Object o;
      skip();
      bool ok = eat("}");
      while (!ok) {
        skip();
        auto k = string();
        skip();
        if (!k || !eat(":")) break;
        auto v = value();
        if (!v) break;
        // A repeated key is stored twice; lookups return the first.
        o.emplace_back(std::move(*k), std::move(*v));
        skip();
        if (eat("}"))
          ok = true;
        else if (!eat(","))
          break;
      }
      if (ok) out = Json(std::move(o));
    } else {
      // Whole numbers only: from `1.5` this takes `1`, and the leftover `.5` makes the caller
      // fail.
      const std::size_t start = at;
      if (text[at] == '-') ++at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      std::int64_t n = 0;
      const std::string digits(text.substr(start, at - start));
      if (!digits.empty() && digits != "-") {
        // strtoll signals an out-of-range value through errno and does not clear it on success, so
        // it is cleared first.
        errno = 0;
        n = std::strtoll(digits.c_str(), nullptr, 10);
        if (errno == 0) out = Json(n);
      }
    }
    --depth;
    return out;
  }
};

// An flock held for the life of the object.
class FileLock {
 public:
  // Waits for the lock, since the callers pass no LOCK_NB. An flock belongs to the open file, and
  // each object opens its own, so threads of one process exclude each other as processes do.
  FileLock(const std::filesystem::path& file, int operation) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && ::flock(fd_, operation) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The caller must hold the lock. A machine with no file yet is an empty object, but an existing
// empty file fails as invalid JSON.
std::expected<Json, std::string> read_unlocked(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream text;
  text << in.rdbuf();
  auto json = parse(text.str());
  if (!json) return std::unexpected("machine state " + file.string() + " is not valid JSON");
  return std::move(*json);
}

}  // namespace

const Json* Json::find(std::string_view key) const {
  if (auto o = std::get_if<Object>(&value)) {
    for (const auto& [k, v] : *o) {
      if (k == key) return &v;
    }
  }
  return nullptr;
}

// The reference lasts only until another member is added to this object, as that may move the
// vector's storage.
Json& Json::operator[](std::string_view key) {
  if (!std::holds_alternative<Object>(value)) value = Object{};
  auto& o = std::get<Object>(value);
  for (auto& [k, v] : o) {
    if (k == key) return v;
  }
  o.emplace_back(std::string(key), Json());
  return o.back().second;
}

Json::Array& Json::items() {
  if (!std::holds_alternative<Array>(value)) value = Array{};
  return std::get<Array>(value);
}

std::optional<std::int64_t> Json::integer() const {
  if (auto n = std::get_if<std::int64_t>(&value)) return *n;
  return std::nullopt;
}

std::optional<bool> Json::boolean() const {
  if (auto b = std::get_if<bool>(&value)) return *b;
  return std::nullopt;
}

std::string to_text(const Json& json) {
  std::string out;
  write_value(out, json, 0);
  out += '\n';
  return out;
}

std::optional<Json> parse(std::string_view text) {
  Parser p{text};
  auto v = p.value();
  p.skip();
  // Trailing white space is allowed, as to_text() ends with a newline; other leftovers, as in `{}
  // x`, fail.
  if (!v || p.at != text.size()) return std::nullopt;
  return v;
}

std::expected<std::filesystem::path, std::string> state_file() {
  auto dir = system_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "machine.json";
}

std::expected<Json, std::string> read() {
  auto file = state_file();
  if (!file) return std::unexpected(file.error());
  // The lock is on a separate file because update() replaces the state file: a lock on that would
  // stay with the old inode.
  FileLock lock(file->parent_path() / "machine.lock", LOCK_SH);
  if (!lock.held()) return std::unexpected("cannot lock the machine state");
  return read_unlocked(*file);
}

// `change` runs under the exclusive lock, so it must not call read() or update(): their lock would
// wait for this one forever. It has no way to report failure; unless it throws, the tree is
// written back.
std::expected<void, std::string> update(const std::function<void(Json&)>& change) {
  auto file = state_file();
  if (!file) return std::unexpected(file.error());
  FileLock lock(file->parent_path() / "machine.lock", LOCK_EX);
  if (!lock.held()) return std::unexpected("cannot lock the machine state");
  auto json = read_unlocked(*file);
  if (!json) return std::unexpected(json.error());
  change(*json);
  // Being in the same folder keeps the rename on one file system, where it replaces the file in
  // one step. The pid tells processes apart, and the lock keeps threads of one process from using
  // the name together.
  const auto temp = file->parent_path() / fmt::format("machine.json.{}.tmp", ::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << to_text(*json);
    // Without the flush a failed write might show only on closing, after the check.
    out.flush();
    if (!out) return std::unexpected("cannot write " + temp.string());
  }
  if (::rename(temp.c_str(), file->c_str()) != 0) {
    return std::unexpected("cannot replace " + file->string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace torvex::platform::sim::machine
