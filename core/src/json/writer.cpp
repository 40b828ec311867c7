#include "core/src/json/writer.h"

#include <charconv>
#include <cmath>

#include "core/src/json/number_format.h"

namespace torvex::json {
namespace {

// Bytes that need an escape: the quote, the backslash and controls.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

struct EscapeTable {
  bool esc[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 256; ++c) esc[c] = needs_escape(static_cast<unsigned char>(c));
  }
};
constexpr EscapeTable kEscape;

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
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
    run = ++p;
  }
  out.append(run, end);
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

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
  switch (v.kind()) {
    case Kind::Null:
      null_value();
      break;
    case Kind::Bool:
      bool_value(v.as_bool());
      break;
    case Kind::Number:
      number_value(v.as_number());
      break;
    case Kind::String:
      string_value(v.as_string());
      break;
    case Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true, true});
}

void Writer::key(std::string_view k) {
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (style_ == Style::Indented) newline_indent();
  append_escaped(out_, k);
  out_.append(style_ == Style::Indented ? ": " : ":");
  after_key_ = true;
}

void Writer::end_object() {
  const bool empty = stack_.back().empty;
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
  w.value(v);
  return *w.take();
}

}  // namespace torvex::json
