// The fakes' plain parts: the script form, the log form, generated bodies.

#include <fmt/format.h>

#include "core/src/base/text.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/utf8.h"
#include "core/src/json/writer.h"
#include "tests/fakes/common/fake_server.h"

namespace torvex::fakes {

namespace {

// Turns JSON scripts into rules and requests into JSON log lines, and computes the bytes of
// generated bodies. A script goes down from parse_script through read_rule to read_answer; errors
// come back up as text, and the first one ends the parse, so a caller gets the whole rule list or
// none of it. The base64 encoder serves log_line, for bodies that JSON text cannot carry. Nothing
// here keeps state between calls.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes make one 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E, giving
    // 19, 22, 5 and 46, so "TWFu". The unsigned casts keep bytes from 0x80 up from being
    // sign-extended over their neighbours.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left: the missing low bits count as zero and "=" fills the group, so "M"
  // becomes "TQ==" and "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The kind is tested before the number is read, and only one typed PosInt passes, so a negative
// value is refused instead of wrapping to a huge count. The key serves the message alone.
std::expected<std::uint64_t, std::string> read_count(const json::Value& v, std::string_view key) {
  if (v.kind() != json::Kind::Number || v.as_number().type != json::Number::Type::PosInt) {
    return std::unexpected(fmt::format("\"{}\" must be a whole number", key));
  }
  return v.as_number().u;
}

// Walks the keys that are present; the others keep the defaults of Answer, so {} is a 200 with an
// empty body. An unknown key is an error, so a misspelt one cannot silently change what a test
// checks.
std::expected<Answer, std::string> read_answer(const json::Value& v) {
  if (v.kind() != json::Kind::Object)
    return std::unexpected(std::string("an answer must be an object"));
  Answer a;
  for (const auto& [key, value] : v.as_object()) {
    auto text = [&]() -> std::expected<std::string, std::string> {
      if (value.kind() != json::Kind::String)
        return std::unexpected(fmt::format("\"{}\" must be a text", key));
      return value.as_string();
    };
    auto count = [&] { return read_count(value, key); };
    if (key == "status") {
      auto n = count();
      // The range is checked on the 64-bit value before the cast; 4294967496 would otherwise
      // narrow to 200.
      if (!n || *n < 100 || *n > 999)
        return std::unexpected(std::string("\"status\" must be 100 to 999"));
      a.status = static_cast<int>(*n);
    } else if (key == "headers") {
      if (value.kind() != json::Kind::Object)
        return std::unexpected(std::string("\"headers\" must be an object"));
      for (const auto& [name, field] : value.as_object()) {
        if (field.kind() == json::Kind::String) {
          a.headers.emplace_back(name, field.as_string());
        } else if (field.kind() == json::Kind::Array) {
          // An array repeats the header, one field per item in order: "Set-Cookie": ["a=1", "b=2"]
          // adds two fields, and an empty array adds none.
          for (const auto& item : field.as_array()) {
            if (item.kind() != json::Kind::String)
              return std::unexpected(std::string("header values must be texts"));
            a.headers.emplace_back(name, item.as_string());
          }
        } else {
          return std::unexpected(std::string("header values must be texts"));
        }
      }
    } else if (key == "body") {
      auto t = text();
      if (!t) return std::unexpected(t.error());
      a.body = std::move(*t);
    } else if (key == "generated") {
      auto n = count();
      if (!n) return std::unexpected(n.error());
      a.generated = *n;
    } else if (key == "delay_ms") {
      auto n = count();
      if (!n) return std::unexpected(n.error());
      a.delay = std::chrono::milliseconds(*n);
    } else if (key == "cut_after") {
      auto n = count();
      if (!n) return std::unexpected(n.error());
      a.cut_after = *n;
    } else if (key == "read_stall_after" || key == "read_cut_after") {
      auto n = count();
      if (!n) return std::unexpected(n.error());
      (key == "read_stall_after" ? a.read_stall_after : a.read_cut_after) = *n;
    } else if (key == "then_handler") {
      if (value.kind() != json::Kind::Bool)
        return std::unexpected(std::string("\"then_handler\" must be true or false"));
      a.then_handler = value.as_bool();
    } else if (key == "hold" || key == "silent") {
      if (value.kind() != json::Kind::Bool)
        return std::unexpected(fmt::format("\"{}\" must be true or false", key));
      (key == "hold" ? a.hold : a.silent) = value.as_bool();
    } else if (key == "framing") {
      auto t = text();
      if (!t) return std::unexpected(t.error());
      if (*t == "length") {
        a.framing = Framing::length;
      } else if (*t == "chunked") {
        a.framing = Framing::chunked;
      } else if (*t == "close") {
        a.framing = Framing::close;
      } else {
        return std::unexpected(std::string("\"framing\" must be length, chunked or close"));
      }
    } else {
      return std::unexpected(fmt::format("unknown answer key \"{}\"", key));
    }
  }
  return a;
}

// Checks the shape of all four keys before reading any answer. The lookups yield pointers, so each
// is tested for null before its kind.
std::expected<Rule, std::string> read_rule(const json::Value& v) {
  if (v.kind() != json::Kind::Object)
    return std::unexpected(std::string("a rule must be an object"));
  Rule rule;
  const json::Value* method = v.find("method");
  const json::Value* path = v.find("path");
  const json::Value* answers = v.find("answers");
  const json::Value* sticky = v.find("sticky");
  if (!method || method->kind() != json::Kind::String || method->as_string().empty()) {
    return std::unexpected(std::string("\"method\" must be a text"));
  }
  if (!path || path->kind() != json::Kind::String || !path->as_string().starts_with('/')) {
    return std::unexpected(std::string("\"path\" must be a text starting with /"));
  }
  // At least one answer is required, since a sticky rule repeats its last.
  if (!answers || answers->kind() != json::Kind::Array || answers->as_array().empty()) {
    return std::unexpected(std::string("\"answers\" must be a non-empty array"));
  }
  if (sticky && sticky->kind() != json::Kind::Bool)
    return std::unexpected(std::string("\"sticky\" must be true or false"));
  rule.method = method->as_string();
  rule.path = path->as_string();
  rule.sticky = sticky && sticky->as_bool();
  for (const auto& item : answers->as_array()) {
    auto a = read_answer(item);
    if (!a) return std::unexpected(a.error());
    rule.answers.push_back(std::move(*a));
  }
  return rule;
}

}  // namespace

// Lower-cases both sides and stops at the first match. A header that is present but empty gives an
// empty string, which differs from nullopt.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  std::string wanted = base::ascii_lower(name);
  for (const auto& [n, v] : headers) {
    if (base::ascii_lower(n) == wanted) return v;
  }
  return std::nullopt;
}

// Accepts one rule object or an array of them; a lone object gives a list of one, and an empty
// array is valid and gives no rules.
std::expected<std::vector<Rule>, std::string> parse_script(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("malformed script: " + parsed.error());
  std::vector<Rule> rules;
  auto add = [&](const json::Value& v) -> std::expected<void, std::string> {
    auto rule = read_rule(v);
    if (!rule) return std::unexpected("malformed script: " + rule.error());
    rules.push_back(std::move(*rule));
    return {};
  };
  if (parsed->kind() == json::Kind::Array) {
    for (const auto& v : parsed->as_array()) {
      if (auto r = add(v); !r) return std::unexpected(r.error());
    }
  } else if (auto r = add(*parsed); !r) {
    return std::unexpected(r.error());
  }
  return rules;
}

void pattern_fill(std::uint64_t offset, std::span<char> out) {
  // Mixes in the high bits, so a block delivered at the wrong offset differs.
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each byte depends on its absolute offset alone, so a body filled in pieces of any size
    // equals one filled at once.
    std::uint64_t o = offset + i;
    // The first term by itself repeats every 256 bytes; the shifted ones break that. Offset 0
    // gives 0, while offset 2048 gives 268288 + 7, whose low byte is 7.
    out[i] = static_cast<char>((o * 131 + (o >> 11) * 7 + (o >> 23)) & 0xff);
  }
}

std::string log_line(const FakeRequest& request) {
  json::Value entry = json::Value::object();
  entry["method"] = request.method;
  entry["path"] = request.path;
  entry["query"] = request.query;
  json::Value headers = json::Value::array();
  for (const auto& [name, value] : request.headers) {
    // Headers are logged as [name, value] pairs, because an object could not hold a repeated name
    // and keep the order received.
    headers.push_back(json::Value(json::Value::Array{json::Value(name), json::Value(value)}));
  }
  entry["headers"] = std::move(headers);
  // A body that is not valid UTF-8 is logged as base64, and body_base64 tells the reader which
  // form it is: the single byte 0xFF is logged as "/w==" with true.
  bool text = json::is_valid_utf8(request.body);
  entry["body"] = text ? request.body : base64(request.body);
  entry["body_base64"] = !text;
  // A discarded body is empty above, so its size and hash are what a test can compare; the two
  // keys are absent for other requests.
  if (request.discarded) {
    entry["body_bytes"] = request.discarded->bytes;
    entry["body_sha256"] = request.discarded->sha256;
  }
  return json::write(entry);
}

}  // namespace torvex::fakes
