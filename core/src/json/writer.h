#pragma once
// Byte-exact JSON writer: the compact form (no white space) and the indented
// form (2 spaces, ": " after keys, empty containers on one line). A write can
// fail only through `fail`; the first failure wins and no text is returned.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/reader.h"
#include "core/src/json/value.h"

namespace torvex::json {

enum class Style : std::uint8_t { Compact, Indented };

class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  /// Capacity hint: the text is expected to be about `bytes` long.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  /// Bytes written so far.
  std::size_t size() const { return out_.size(); }

  void null_value();
  void bool_value(bool v);
  void uint_value(std::uint64_t v);
  void int_value(std::int64_t v);
  /// NaN and the infinities are written as null.
  void f32_value(float v);
  void f64_value(double v);
  void string_value(std::string_view v);
  void number_value(const Number& n);
  void value(const Value& v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  void fail(std::string error);
  bool failed() const { return failed_; }

  /// The text written, or the first failure.
  Result<std::string> take();

 private:
  void before_value();
  void newline_indent();

  struct Level {
    bool object;
    bool empty;
  };
  Style style_;
  bool after_key_ = false;
  bool failed_ = false;
  std::string error_;
  std::string out_;
  std::vector<Level> stack_;
};

/// Appends `text` as a JSON string literal.
void append_escaped(std::string& out, std::string_view text);

std::string write(const Value& v, Style style = Style::Compact);

}  // namespace torvex::json
