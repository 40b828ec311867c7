/*
 * Produces JSON text in two ways that share the escaping and float formatting. The token calls of
 * Writer append to out_ and use stack_ and after_key_ to decide on commas and line breaks;
 * Writer::value instead hands a whole Value to the recursive append_value, which tracks only a
 * depth. Objects need key() before each member's value, and each begin needs its matching end.
 * take() comes last, as it moves the text out.
 */
#include "core/src/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/src/json/number_format.h"

namespace torvex::json {
namespace {

// Bytes that need an escape: the quote, the backslash and controls.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Filled at compile time, one flag per byte value. Index it with an unsigned char: a plain char
// may be signed and go negative for bytes from 0x80 up.
struct EscapeTable {
  bool esc[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 256; ++c) esc[c] = needs_escape(static_cast<unsigned char>(c));
  }
};
constexpr EscapeTable kEscape;

std::size_t decimal_digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Size of the written text, close enough to allocate it once (escapes are
// not counted). Growing a large text by doubling costs more than writing it:
// every step copies the text and touches fresh pages.
std::size_t estimated_size(const Value& v, Style style, std::size_t depth) {
  switch (v.kind()) {
    case Kind::Null:
      return 4;
    case Kind::Bool:
      return 5;
    case Kind::Number: {
      const Number& n = v.as_number();
      if (n.type == Number::Type::PosInt) return decimal_digits(n.u);
      // Negating as unsigned keeps the smallest i64 defined, where -n.i would overflow; the extra
      // 1 is the minus sign.
      if (n.type == Number::Type::NegInt)
        return 1 + decimal_digits(0 - static_cast<std::uint64_t>(n.i));
      return 24;
    }
    case Kind::String:
      return v.as_string().size() + 2;
    case Kind::Array:
    case Kind::Object:
      break;
  }
  const bool indented = style == Style::Indented;
  // Per entry: the comma, and when indented the line break and indent.
  const std::size_t per_entry = 1 + (indented ? 1 + 2 * (depth + 1) : 0);
  // The brackets, plus the line break and indent before the closing one. Each entry counts a
  // comma, so compact [1,22] is estimated as 2 + (1+1) + (1+2) = 7 for 6 bytes written.
  std::size_t size = 2 + (indented ? 1 + 2 * depth : 0);
  if (v.kind() == Kind::Array) {
    for (const auto& e : v.as_array()) size += per_entry + estimated_size(e, style, depth + 1);
  } else {
    for (const auto& [k, e] : v.as_object()) {
      // The 3 are the key's two quotes and the colon; the indented form adds the space after it.
      size += per_entry + k.size() + 3 + (indented ? 1 : 0) + estimated_size(e, style, depth + 1);
    }
  }
  return size;
}

// True when none of the eight bytes at `p` needs an escape.
bool plain8(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // Sets the high bit of a zero byte. XOR with a repeated character makes matching bytes zero, so
  // the same test finds quotes and backslashes.
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Bytes >= 0x80 pass unchanged: only look below 0x20 among the others.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) == 0;
}

}  // namespace

// Scans for the first byte to escape, eight at a time and then singly. A clean text is copied in
// one piece; otherwise the loop copies the runs between escapes.
void append_escaped(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  // Most texts need no escape at all: find the first byte that does.
  while (end - p >= 8 && plain8(p)) p += 8;
  while (p < end && !kEscape.esc[static_cast<unsigned char>(*p)]) ++p;
  if (p == end) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  out.push_back('"');
  // Start of the bytes not yet copied. It begins at the text's start, not at p, because the scan
  // above has passed over bytes without writing them.
  const char* run = text.data();
  static constexpr char kHex[] = "0123456789abcdef";
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (!kEscape.esc[c]) {
      ++p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case 0x08:
        out.append("\\b");
        break;
      case 0x09:
        out.append("\\t");
        break;
      case 0x0A:
        out.append("\\n");
        break;
      case 0x0C:
        out.append("\\f");
        break;
      case 0x0D:
        out.append("\\r");
        break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
      }
    }
    // Steps past the escaped byte, so the next run does not copy it raw.
    run = ++p;
  }
  out.append(run, end);
  out.push_back('"');
}

namespace {

void append_number(std::string& out, const Number& n) {
  // Enough for 64-bit integers, which take at most 20 characters with sign. to_chars adds no
  // terminator, so the returned pointer marks the end.
  char buf[24];
  switch (n.type) {
    case Number::Type::PosInt:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, n.u).ptr);
      return;
    case Number::Type::NegInt:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, n.i).ptr);
      return;
    case Number::Type::Float:
      if (std::isfinite(n.f)) {
        append_f64(out, n.f);
      } else {
        out.append("null");
      }
      return;
  }
}

// The style is a template argument, so the compact form compiles to nothing here.
template <bool kIndent>
void newline(std::string& out, std::size_t depth) {
  if constexpr (kIndent) {
    out.push_back('\n');
    out.append(depth * 2, ' ');
  }
}

// A whole value in one recursive pass, without the per-token bookkeeping of
// Writer: free values are written far more often than they are built.
// `depth` is the number of containers open around it.
template <bool kIndent>
void append_value(std::string& out, const Value& v, std::size_t depth) {
  switch (v.kind()) {
    case Kind::Null:
      out.append("null");
      return;
    case Kind::Bool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Kind::Number:
      append_number(out, v.as_number());
      return;
    case Kind::String:
      append_escaped(out, v.as_string());
      return;
    case Kind::Array: {
      const auto& arr = v.as_array();
      // Returning early keeps an empty container on one line in the indented form as well.
      if (arr.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : arr) {
        if (!first) out.push_back(',');
        first = false;
        newline<kIndent>(out, depth + 1);
        append_value<kIndent>(out, e, depth + 1);
      }
      // Back at the container's own depth, so the closing bracket lines up with the line that
      // opened it.
      newline<kIndent>(out, depth);
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      const auto& obj = v.as_object();
      if (obj.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : obj) {
        if (!first) out.push_back(',');
        first = false;
        newline<kIndent>(out, depth + 1);
        append_escaped(out, k);
        if constexpr (kIndent) {
          out.append(": ");
        } else {
          out.push_back(':');
        }
        append_value<kIndent>(out, e, depth + 1);
      }
      newline<kIndent>(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// Indents by the number of open containers, so the stack must already be in the state the new line
// belongs to.
void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// Called first by each value or container start. After a key it writes nothing, since key() has
// already placed the comma and line break; in an array it places them itself. At the top level
// nothing is written, so two values there would run together.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (style_ == Style::Indented) newline_indent();
}

void Writer::null_value() {
  before_value();
  out_.append("null");
}

void Writer::bool_value(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void Writer::uint_value(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::int_value(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f32_value(float v) {
  before_value();
  // JSON has no literal for these. The test follows before_value, so the null still gets its comma
  // and line break.
  if (!std::isfinite(v)) {
    out_.append("null");
    return;
  }
  append_f32(out_, v);
}

void Writer::f64_value(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_.append("null");
    return;
  }
  append_f64(out_, v);
}

void Writer::string_value(std::string_view v) {
  before_value();
  append_escaped(out_, v);
}

// Leaves before_value to the call it forwards to; calling it here too would write a second comma.
void Writer::number_value(const Number& n) {
  switch (n.type) {
    case Number::Type::PosInt:
      uint_value(n.u);
      break;
    case Number::Type::NegInt:
      int_value(n.i);
      break;
    case Number::Type::Float:
      f64_value(n.f);
      break;
  }
}

void Writer::value(const Value& v) {
  before_value();
  if (style_ == Style::Indented) {
    // The open containers set the starting depth, so a nested value is indented to match the text
    // around it.
    append_value<true>(out_, v, stack_.size());
  } else {
    append_value<false>(out_, v, stack_.size());
  }
}

void Writer::begin_object() {
  // Must run before the push: the comma belongs to the enclosing container, not to the new one.
  before_value();
  out_.push_back('{');
  stack_.push_back({true, true});
}

// Needs an open object, as stack_.back() is not checked. It does the separator work itself and
// sets after_key_, so the value that follows stays on the same line.
void Writer::key(std::string_view k) {
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (style_ == Style::Indented) newline_indent();
  append_escaped(out_, k);
  if (style_ == Style::Indented) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::end_object() {
  const bool empty = stack_.back().empty;
  // Popped before the line break, so the brace is indented at the parent's depth; an empty object
  // gets no break and stays "{}".
  stack_.pop_back();
  if (!empty && style_ == Style::Indented) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, true});
}

void Writer::end_array() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && style_ == Style::Indented) newline_indent();
  out_.push_back(']');
}

// Only records the error: later writes still append to out_, and take() then withholds the text.
void Writer::fail(std::string error) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(error);
}

Result<std::string> Writer::take() {
  if (failed_) return std::unexpected(error_);
  return std::move(out_);
}

std::string write(const Value& v, Style style) {
  Writer w(style);
  // Only containers are worth measuring; a scalar is written without a size pass.
  if (v.kind() == Kind::Array || v.kind() == Kind::Object) w.reserve(estimated_size(v, style, 0));
  w.value(v);
  // Dereferenced unchecked because nothing called on this writer reports a failure through fail().
  return *w.take();
}

}  // namespace torvex::json
