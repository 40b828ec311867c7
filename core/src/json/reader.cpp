/*
 * Builds the wording of type mismatch errors. The reader supplies the "found" half and the caller
 * the "expected" half, while the describe functions turn parsed values into such phrases, with
 * strings quoted and escaped.
 */
#include "core/src/json/reader.h"

#include <fmt/format.h>

#include "core/src/json/number_format.h"

namespace torvex::json {

std::unexpected<std::string> invalid_type(Reader& r, std::string_view what) {
  auto found = r.unexpected();
  // Describing the next value can fail itself; that error then replaces the mismatch text.
  if (!found) return std::unexpected(found.error());
  return std::unexpected(fmt::format("invalid type: {}, expected {}", *found, what));
}

std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
    // the control test below would escape UTF-8 text byte by byte.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

std::string describe(const Number& n) {
  switch (n.type) {
    case Number::Type::PosInt:
      return fmt::format("integer `{}`", n.u);
    case Number::Type::NegInt:
      return fmt::format("integer `{}`", n.i);
    case Number::Type::Float:
      // A whole float keeps its fraction, so 5.0 reads as `5.0` and can't be mistaken for an
      // integer.
      return fmt::format("floating point `{}`", format_f64(n.f));
  }
  return {};
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      return describe(v.as_number());
    case Kind::String:
      return "string " + quoted_for_message(v.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return {};
}

}  // namespace torvex::json
