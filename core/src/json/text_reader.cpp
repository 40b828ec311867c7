/*
 * Reads JSON text in one forward pass, moving p_ towards end_. Callers either pull pieces (peek,
 * then the matching read or enter, then next_element or next_key until it reports the end) or let
 * parse_value build a whole tree; both ways share the number, string and nesting code. For the
 * open containers, depth_ and first_ record whether a comma is due. Errors are returned as
 * messages without a position, and p_ stays at the fault so that position_suffix can work it out
 * afterwards, as parse does.
 */
#include "core/src/json/text_reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/src/json/utf8.h"

namespace torvex::json {
namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when none of the eight bytes at `p` ends a plain run: no quote, no
// backslash, no control character, nothing outside ASCII.
bool plain8(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // Nonzero exactly when some byte of v is zero: subtracting 1 sets the high bit of a zero byte,
  // and ~v drops bytes that had it set already. A borrow can mark a neighbouring byte wrongly, but
  // only when a real zero byte caused it, so the yes or no answer holds.
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // The same trick with 0x20 instead of 1 finds bytes below the space character.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  // XOR with a repeated character turns each matching byte into zero, which reduces the search for
  // quotes and backslashes to has_zero.
  return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) ==
         0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest form for the code point: 0xE9 takes the second branch and gives C3 A9.
// Surrogates are not checked here; parse_escape has to reject or combine them first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::unexpected<std::string> TextReader::fail_here(std::string message) {
  // The offending byte counts as read, unless it starts the next line.
  if (p_ < end_ && *p_ != '\n') ++p_;
  return std::unexpected(std::move(message));
}

std::string TextReader::position_suffix() const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < p_; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, p_ - line_start);
}

// Judges by the first byte alone and consumes nothing but white space, so a literal or number can
// still turn out malformed when it is read. The read and enter methods rely on this check and do
// not repeat it.
Result<Kind> TextReader::peek() {
  skip_ws();
  if (p_ == end_) return fail(std::string(kEofValue));
  switch (*p_) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    case '-':
      return Kind::Number;
    default:
      if (is_digit(*p_)) return Kind::Number;
      return fail_here("expected value");
  }
}

Result<void> TextReader::expect_ident(std::string_view rest) {
  for (char c : rest) {
    // Text that stops early and text that differs get different messages: "nul" is an end of
    // input, "nux" is a wrong identifier.
    if (p_ == end_) return fail(std::string(kEofValue));
    if (*p_ != c) return fail_here("expected ident");
    ++p_;
  }
  return {};
}

Result<void> TextReader::read_null() {
  skip_ws();
  ++p_;  // 'n', checked by peek
  return expect_ident("ull");
}

Result<bool> TextReader::read_bool() {
  skip_ws();
  // Dereferences without an end check, so peek must have returned Bool first.
  if (*p_++ == 't') {
    if (auto r = expect_ident("rue"); !r) return std::unexpected(r.error());
    return true;
  }
  if (auto r = expect_ident("alse"); !r) return std::unexpected(r.error());
  return false;
}

// Checks the JSON grammar by hand while gathering the integer digits in sig. Plain integers are
// built from sig without loss; numbers with a fraction, an exponent or too many digits are
// converted again from the text as a double.
Result<Number> TextReader::parse_number() {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return fail(std::string(kEofValue));
  if (!is_digit(*p_)) return fail_here("invalid number");
  std::uint64_t sig = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    // A leading zero must stand alone, so "01" is refused while "0", "0.5" and "0e1" pass.
    if (p_ < end_ && is_digit(*p_)) return fail_here("invalid number");
  } else {
    while (p_ < end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tests before multiplying, since the product would wrap. With sig at 1844674407370955161, a
      // next digit of 5 still fits and gives UINT64_MAX, while a 6 sets overflow. Later digits are
      // then only stepped over.
      if (sig > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      ++p_;
    }
  }
  bool is_float = overflow;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return fail(std::string(kEofValue));
    if (!is_digit(*p_)) return fail_here("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail(std::string(kEofValue));
    if (!is_digit(*p_)) return fail_here("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (!is_float) {
    if (!negative) return Number::pos(sig);
    // An integer has no negative zero, so "-0" becomes a double to keep its sign.
    if (sig == 0) return Number::flt(-0.0);
    // The negative range reaches one further than the positive one. For 9223372036854775808 the
    // unsigned negation is well defined and the cast gives INT64_MIN; larger magnitudes fall
    // through to the double conversion.
    if (sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      return Number::neg(static_cast<std::int64_t>(0 - sig));
    }
  }
  double v = 0;
  // The token runs from start, minus sign included, to p_, and its grammar has been checked above.
  auto res = std::from_chars(start, p_, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow (an error) from underflow (zero) the slow way.
    std::string copy(start, p_);
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return fail("number out of range");
  } else if (res.ec != std::errc()) {
    return fail("invalid number");
  }
  if (std::isinf(v)) return fail("number out of range");
  return Number::flt(v);
}

Result<Number> TextReader::read_number() {
  skip_ws();
  return parse_number();
}

// Decodes one escape whose backslash is already consumed and appends the result to out.
Result<void> TextReader::parse_escape(std::string& out) {
  if (p_ == end_) return fail(std::string(kEofString));
  const char c = *p_++;
  switch (c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return fail("invalid escape");
  }
  // Reads exactly four hex digits, leaving p_ on the first bad one so that the reported position
  // points at it.
  auto hex4 = [this]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail(std::string(kEofString));
      const int h = hex_value(*p_);
      if (h < 0) return fail_here("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++p_;
    }
    return v;
  };
  auto n1 = hex4();
  if (!n1) return std::unexpected(n1.error());
  std::uint32_t cp = *n1;
  // The second half of a surrogate pair cannot come first.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (p_ == end_) return fail(std::string(kEofString));
    if (*p_ != '\\') return fail_here("unexpected end of hex escape");
    ++p_;
    if (p_ == end_) return fail(std::string(kEofString));
    if (*p_ != 'u') return fail_here("unexpected end of hex escape");
    ++p_;
    auto n2 = hex4();
    if (!n2) return std::unexpected(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

void TextReader::scan_plain() {
  // Whole words at a time while they hold plain ASCII; valid UTF-8
  // sequences belong to the run too.
  while (end_ - p_ >= 8 && plain8(p_)) p_ += 8;
  while (p_ < end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c < 0x80) {
      if (c == '"' || c == '\\' || c < 0x20) return;
      ++p_;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p_, end_);
    // Malformed bytes end the run here, and parse_string_into reports them.
    if (n == 0) return;
    p_ += n;
    while (end_ - p_ >= 8 && plain8(p_)) p_ += 8;
  }
}

// Appends the decoded string to out. Text without escapes is copied straight from the input in one
// piece; p_ must be on the opening quote.
Result<void> TextReader::parse_string_into(std::string& out) {
  ++p_;  // opening quote
  const char* run = p_;
  scan_plain();
  if (p_ < end_ && *p_ == '"') {
    out.append(run, p_);
    ++p_;
    return {};
  }
  // Escapes (or a fault): gather the text in the reused buffer, so the
  // result is allocated once instead of growing escape by escape.
  scratch_.assign(run, p_);
  // At the top of each round p_ is at a byte that scan_plain refused, so whatever is not a quote,
  // a backslash or a control character must be broken UTF-8.
  for (;;) {
    if (p_ == end_) return fail(std::string(kEofString));
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      out.append(scratch_);
      return {};
    }
    if (c == '\\') {
      ++p_;
      if (auto r = parse_escape(scratch_); !r) return r;
    } else if (c < 0x20) {
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      return fail_here("invalid unicode code point");
    }
    run = p_;
    scan_plain();
    scratch_.append(run, p_);
  }
}

Result<std::string> TextReader::read_string() {
  skip_ws();
  std::string s;
  if (auto r = parse_string_into(s); !r) return std::unexpected(r.error());
  return s;
}

Result<void> TextReader::skip_string() {
  // Validation matters as much as for a kept string.
  std::string scratch;
  return parse_string_into(scratch);
}

// Consumes the opening bracket and marks the new level as having no element yet. The 128th level
// is accepted and the next refused, which also bounds the recursion of skip and parse_value_into
// and keeps depth_ inside first_.
Result<void> TextReader::push_depth() {
  if (depth_ >= kMaxDepth) return fail_here("recursion limit exceeded");
  ++p_;
  ++depth_;
  first_[depth_] = true;
  return {};
}

Result<void> TextReader::enter_array() {
  skip_ws();
  return push_depth();
}

// Returns true with p_ before the next element, which the caller must consume before calling
// again, or false once the closing bracket is consumed and the level left.
Result<bool> TextReader::next_element() {
  skip_ws();
  if (p_ == end_) return fail(std::string(kEofList));
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return false;
  }
  // No comma is due before the first element. For "[,1]" this returns true, and reading the value
  // then fails on the comma.
  if (first_[depth_]) {
    first_[depth_] = false;
    return true;
  }
  if (*p_ != ',') return fail_here("expected `,` or `]`");
  ++p_;
  skip_ws();
  if (p_ == end_) return fail(std::string(kEofValue));
  // Caught here because the next call would otherwise take the bracket for a normal end and accept
  // "[1,]".
  if (*p_ == ']') return fail_here("trailing comma");
  return true;
}

// Closes an array whose expected elements have all been read. Anything but the closing bracket is
// an error; the lookahead only serves to tell "[1,]" from an array with more elements.
Result<void> TextReader::end_fixed_array(std::size_t consumed) {
  skip_ws();
  if (p_ == end_) return fail(std::string(kEofList));
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return {};
  }
  if (*p_ == ',' && consumed > 0) {
    const char* q = p_ + 1;
    while (q < end_ && (*q == ' ' || *q == '\n' || *q == '\t' || *q == '\r')) ++q;
    if (q < end_ && *q == ']') {
      // Moves to the bracket so that the error position matches the one next_element gives for a
      // trailing comma.
      p_ = q;
      return fail_here("trailing comma");
    }
  }
  return fail_here("trailing characters");
}

Result<void> TextReader::enter_object() {
  skip_ws();
  return push_depth();
}

// Returns the key with its colon consumed, so the caller must read or skip the value next. An
// empty optional means that the object has been closed.
Result<std::optional<std::string>> TextReader::next_key() {
  skip_ws();
  if (p_ == end_) return fail(std::string(kEofObject));
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return std::optional<std::string>();
  }
  if (first_[depth_]) {
    first_[depth_] = false;
  } else {
    if (*p_ != ',') return fail_here("expected `,` or `}`");
    ++p_;
    skip_ws();
    if (p_ == end_) return fail(std::string(kEofValue));
    if (*p_ == '}') return fail_here("trailing comma");
  }
  if (*p_ != '"') return fail_here("key must be a string");
  std::string key;
  if (auto r = parse_string_into(key); !r) return std::unexpected(r.error());
  skip_ws();
  if (p_ == end_) return fail(std::string(kEofObject));
  if (*p_ != ':') return fail_here("expected `:`");
  ++p_;
  return std::optional<std::string>(std::move(key));
}

// Opens an object that should hold a single key and returns that key. The caller reads its value
// and then calls leave_enum_object, which refuses a second key.
Result<std::string> TextReader::enter_enum_object() {
  if (auto r = enter_object(); !r) return std::unexpected(r.error());
  auto key = next_key();
  if (!key) return std::unexpected(key.error());
  // An empty object names no variant.
  if (!*key) return fail("expected value");
  return std::move(**key);
}

Result<void> TextReader::leave_enum_object() {
  skip_ws();
  if (p_ == end_) return fail(std::string(kEofObject));
  if (*p_ != '}') return fail_here("expected value");
  ++p_;
  --depth_;
  return {};
}

// Passes over one value with the same checks as reading it, so a bad escape or an out-of-range
// number fails even in a part nobody wants.
Result<void> TextReader::skip() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  switch (*k) {
    case Kind::Null:
      return read_null();
    case Kind::Bool:
      if (auto r = read_bool(); !r) return std::unexpected(r.error());
      return {};
    case Kind::Number:
      if (auto r = parse_number(); !r) return std::unexpected(r.error());
      return {};
    case Kind::String:
      return skip_string();
    case Kind::Array: {
      if (auto r = enter_array(); !r) return r;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto r = skip(); !r) return r;
      }
    }
    case Kind::Object: {
      if (auto r = enter_object(); !r) return r;
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto r = skip(); !r) return r;
      }
    }
  }
  return {};
}

// Describes the next value for a type error message. Scalars are read in full because their
// content is quoted; for a container the name is enough, so only its opening bracket is passed.
Result<std::string> TextReader::unexpected() {
  auto k = peek();
  if (!k) return std::unexpected(k.error());
  switch (*k) {
    case Kind::Null:
      if (auto r = read_null(); !r) return std::unexpected(r.error());
      return std::string("null");
    case Kind::Bool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return std::string(*b ? "boolean `true`" : "boolean `false`");
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return std::unexpected(n.error());
      return describe(*n);
    }
    case Kind::String: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return "string " + quoted_for_message(*s);
    }
    case Kind::Array:
      ++p_;
      return std::string("sequence");
    case Kind::Object:
      ++p_;
      return std::string("map");
  }
  return std::string();
}

// Stores into out only once the value is complete. Containers are built in a local and moved in at
// the end.
Result<void> TextReader::parse_value_into(Value& out) {
  skip_ws();
  if (p_ == end_) return fail(std::string(kEofValue));
  switch (*p_) {
    case 'n':
      ++p_;
      if (auto r = expect_ident("ull"); !r) return r;
      out = Value();
      return {};
    case 't':
      ++p_;
      if (auto r = expect_ident("rue"); !r) return r;
      out = Value(true);
      return {};
    case 'f':
      ++p_;
      if (auto r = expect_ident("alse"); !r) return r;
      out = Value(false);
      return {};
    case '"': {
      std::string s;
      if (auto r = parse_string_into(s); !r) return r;
      out = Value(std::move(s));
      return {};
    }
    case '[': {
      if (auto r = push_depth(); !r) return r;
      Value::Array arr;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        arr.emplace_back();
        // Parses straight into the new last element. The reference stays good because arr does not
        // grow until this call returns.
        if (auto r = parse_value_into(arr.back()); !r) return r;
      }
      out = Value(std::move(arr));
      return {};
    }
    case '{': {
      if (auto r = push_depth(); !r) return r;
      Value::Object obj;
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        // Keys often come sorted (our own writers sort free values): then
        // the new key goes at the end without a search. Otherwise a later
        // duplicate replaces the earlier value.
        Value* slot;
        if (obj.empty() || obj.rbegin()->first < **key) {
          slot = &obj.emplace_hint(obj.end(), std::move(**key), Value())->second;
        } else {
          slot = &obj[std::move(**key)];
        }
        // For a repeated key the slot holds the earlier value until this call overwrites it, so
        // {"a":1,"a":2} yields 2.
        if (auto r = parse_value_into(*slot); !r) return r;
      }
      out = Value(std::move(obj));
      return {};
    }
    default: {
      if (*p_ != '-' && !is_digit(*p_)) return fail_here("expected value");
      auto n = parse_number();
      if (!n) return std::unexpected(n.error());
      out = Value(*n);
      return {};
    }
  }
}

Result<Value> TextReader::parse_value() {
  Value v;
  if (auto r = parse_value_into(v); !r) return std::unexpected(r.error());
  return v;
}

Result<void> TextReader::finish() {
  skip_ws();
  if (p_ != end_) return fail_here("trailing characters");
  return {};
}

// Accepts exactly one value with nothing but white space after it. The position is added here,
// once, while r still stands at the fault.
Result<Value> parse(std::string_view text) {
  TextReader r(text);
  auto v = r.parse_value();
  if (v) {
    if (auto f = r.finish(); !f) v = std::unexpected(f.error());
  }
  if (!v) return std::unexpected(v.error() + r.position_suffix());
  return v;
}

}  // namespace torvex::json
